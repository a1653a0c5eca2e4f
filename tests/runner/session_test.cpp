/*
 * Drives whole runner sessions against a scripted server and checks the hello, the heartbeats, job
 * slots, cancels, pruning, GPU readings and the ways a session ends. A test sets `config`,
 * `options` or its own handler before start(), because the session reads them on another thread
 * from then on. With the fixture's script, a queued dispatch is written after the server reads a
 * further report, so the heartbeats pace what the runner receives, and script.end() waits for one
 * too. Tests then wait on reports or on the job recorder, and finish() gives the session's error
 * text, empty for a normal end.
 */
#include <blake3.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/runner/session_fixture.hpp"

namespace qz::test {
namespace {

// Hashes text that the test spells out itself, so the expected value does not lean on the code
// that builds the toolchain string. The 32 bytes become 64 lower-case digits; the 02 width keeps
// leading zeros, so byte 10 gives "0a".
std::string blake3_hex(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  uint8_t out[32];
  blake3_hasher_finalize(&hasher, out, 32);
  std::string hex;
  for (uint8_t b : out) hex += fmt::format("{:02x}", b);
  return hex;
}

TEST(ToolchainString, EmptyPartsAndActionEscapes) {
  Config config;
  // Empty toolchain and image parts keep their separators, hence three hyphens in a row before the
  // hash, and no actions hash as "{}".
  EXPECT_EQ(toolchain_string(config), "windows-x86_64---" + blake3_hex("{}"));
  config.cap.toolchain = "msvc";
  config.image = "img";
  // Given as b, a but expected sorted by key. The quote, backslash, newline, tab and \x01 are
  // escaped, while \x7f, the slash and the two UTF-8 bytes must stay as they are; any other choice
  // changes the hash.
  config.actions = {{"b", "say \"hi\"\n\t\x01\x7f/\\ \xC3\xA9"}, {"a", ""}};
  EXPECT_EQ(toolchain_string(config),
            "windows-x86_64-msvc-img-" +
                blake3_hex("{\"a\":\"\",\"b\":\"say \\\"hi\\\"\\n\\t\\u0001\x7f/\\\\ \xC3\xA9\"}"));
}

TEST_F(SessionTest, HelloFirstThenHeartbeats) {
  std::filesystem::create_directories(home / "cache" / "repo-a");
  config.actions = {{"build", "make"}};
  config.cap.actions = {"build"};
  start();
  // The hello and three heartbeats.
  auto all = reports(4);
  script.end();
  EXPECT_EQ(finish(), "");

  const auto& hello = all[0];
  EXPECT_EQ(hello.token(), "credential-1");
  EXPECT_FALSE(hello.heartbeat());
  EXPECT_EQ(std::vector<std::string>(hello.cached_repos().begin(), hello.cached_repos().end()),
            std::vector<std::string>{"repo-a"});
  auto caps = nlohmann::json::parse(hello.capabilities());
  EXPECT_EQ(caps["toolchain"], toolchain_string(config));
  EXPECT_EQ(caps["max_jobs"], 2);
  EXPECT_EQ(caps["actions"], nlohmann::json::array({"build"}));
  // Heartbeats repeat the cached repositories but leave out the token and the capabilities, which
  // the hello has already given.
  for (size_t i = 1; i < all.size(); ++i) {
    const auto& beat = all[i];
    EXPECT_TRUE(beat.heartbeat());
    EXPECT_EQ(beat.token(), "");
    EXPECT_EQ(beat.capabilities(), "");
    EXPECT_EQ(beat.gpu_usage(), 0u);
    EXPECT_GT(beat.memory_used_mb(), 0u);
    EXPECT_LE(beat.cpu_usage(), 100u);
    EXPECT_EQ(beat.cached_repos_size(), 1);
    EXPECT_EQ(beat.running_leases_size(), 0);
  }
}

TEST_F(SessionTest, CancelAbortsTheJobAndItsLeaseLeavesTheHeartbeat) {
  start();
  reports(1);
  script.dispatch("lease-1");
  jobs.wait_started(1);
  // A heartbeat built before the job was registered may still arrive first, so heartbeats are read
  // until one lists a lease.
  auto beat = next_heartbeat();
  while (beat.running_leases_size() == 0) beat = next_heartbeat();
  EXPECT_EQ(beat.running_leases(0), "lease-1");

  // Sent ahead of the real cancel: if an unknown lease upset the session, lease-1 would not be
  // aborted and the wait below would fail.
  script.cancel("unknown-lease");
  script.cancel("lease-1");
  jobs.wait_aborted(1);
  while (next_heartbeat().running_leases_size() != 0) {
  }
  next_heartbeat();  // the session goes on
  script.end();
  EXPECT_EQ(finish(), "");
  // The recorder's job sends "passed" only when its timer runs out, so an outcome in any report
  // would mean the cancelled job had run on to its end.
  for (const auto& report : server.requests<pb::RunnerReport>("Session")) {
    EXPECT_EQ(report.outcome(), "") << "no result for an aborted job";
  }
}

TEST_F(SessionTest, DispatchBeyondTheSlotLimitEndsTheSessionAndAbortsItsJobs) {
  config.cap.max_jobs = 1;
  start();
  reports(1);
  script.dispatch("lease-1");
  // Makes sure that the single slot is in use before the second dispatch is queued.
  jobs.wait_started(1);
  script.dispatch("lease-2");
  EXPECT_EQ(finish(), "No available slot");
  jobs.wait_aborted(1);
  EXPECT_EQ(jobs.started(), std::vector<std::string>{"lease-1"});
}

// With one slot, a job that finished before the next tick no longer takes the slot: a
// new Dispatch starts. No tick comes between the end of the first job and the second
// Dispatch, so only the drop before a dispatch can free the slot.
TEST_F(SessionTest, AFinishedJobFreesItsSlotForTheNextDispatchBeforeAnyTick) {
  config.cap.max_jobs = 1;
  options.tick_period = 1h;  // the first tick only, at the start
  std::promise<void> pruned;
  // A promise can be set once; a second pruning in this test would throw std::future_error.
  options.prune = [&pruned](const std::filesystem::path&, uint64_t) { pruned.set_value(); };
  std::promise<void> done;
  // The fixture's script writes only after reading a report, and with a tick of one hour no
  // further heartbeat comes, so this handler writes both dispatches on its own.
  server.on("Session", [&](ServerCall& call) {
    call.read_raw();  // the hello
    pb::Dispatch first;
    first.set_lease("first");
    first.set_job("1");
    call.write(first);
    // The pruning follows the session's handling of the finished job: its task has ended.
    if (pruned.get_future().wait_for(30s) != std::future_status::ready) return grpc::Status::OK;
    pb::Dispatch second;
    second.set_lease("second");
    second.set_job("forever");
    call.write(second);
    // Keeps the stream open until the test has seen the second job start; returning earlier would
    // end the session and could abort that job first.
    done.get_future().wait_for(30s);
    return grpc::Status::OK;
  });
  start();
  // Either the second job starts or the session ends, refusing it.
  for (auto until = Clock::now() + 30s; jobs.started().size() < 2 && Clock::now() < until &&
                                        result.wait_for(10ms) == std::future_status::timeout;) {
  }
  // Must come before finish(), or the handler would sit out its 30 s and finish() could give up.
  done.set_value();
  EXPECT_EQ(jobs.started(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(finish(), "") << "the second Dispatch found the slot taken";
  if (jobs.started().size() == 2) jobs.wait_aborted(1);
}

// A job that finished before a tick is not listed in that tick's heartbeat, although no
// Dispatch or cancel came in between.
TEST_F(SessionTest, AHeartbeatAfterAFinishedJobNoLongerListsItsLease) {
  std::atomic<bool> pruned{false};
  options.prune = [&pruned](const std::filesystem::path&, uint64_t) { pruned = true; };
  start();
  reports(1);
  // 300 ms spans about seven ticks of 40 ms, enough for a heartbeat to list the lease while the
  // job runs.
  script.dispatch("short", "300");
  auto beat = next_heartbeat();
  while (beat.running_leases_size() == 0) beat = next_heartbeat();
  EXPECT_EQ(beat.running_leases(0), "short");
  // This says only that the task has noted its end; the pruning awaited next shows that the
  // session has dealt with it.
  jobs.wait_finished(1);
  while (!pruned) next_heartbeat();
  // A heartbeat or two built before the job ended may still be on the way.
  bool cleared = false;
  for (int i = 0; i < 5 && !cleared; ++i) cleared = next_heartbeat().running_leases_size() == 0;
  EXPECT_TRUE(cleared) << "heartbeats after the job's end still list its lease";
  script.end();
  EXPECT_EQ(finish(), "");
}

TEST_F(SessionTest, SameLeaseTwiceStartsTwoJobsOnlyTheSecondCancellable) {
  start();
  reports(1);
  // Both fit in the fixture's two slots, so neither is refused.
  script.dispatch("same");
  script.dispatch("same");
  jobs.wait_started(2);
  auto beat = next_heartbeat();
  while (beat.running_leases_size() == 0) beat = next_heartbeat();
  // Two jobs run, but the shared lease is listed once.
  EXPECT_EQ(beat.running_leases_size(), 1);
  script.cancel("same");
  jobs.wait_aborted(1);
  while (next_heartbeat().running_leases_size() != 0) {
  }
  // The heartbeats list no lease by now, yet one job is still running: a replaced job drops out of
  // the list without being aborted.
  EXPECT_EQ(jobs.aborted().size(), 1u);
  script.end();
  EXPECT_EQ(finish(), "");
  jobs.wait_aborted(2);  // the ending session aborts the replaced one too
}

TEST_F(SessionTest, TheLastJobToFinishPrunesAtMostOncePerGap) {
  options.prune_gap = 1h;
  start();
  reports(1);
  script.dispatch("a", "1");
  jobs.wait_finished(1);
  // The first heartbeat may have been built before the job's end was handled; the second leaves a
  // further tick for it.
  next_heartbeat();
  next_heartbeat();
  EXPECT_EQ(prunes, 1);
  script.dispatch("b", "1");
  jobs.wait_finished(2);
  next_heartbeat();
  next_heartbeat();
  EXPECT_EQ(prunes, 1) << "within the gap";
  script.end();
  EXPECT_EQ(finish(), "");
}

TEST_F(SessionTest, PruningNeedsMoreThanTheGapSinceTheLastOne) {
  std::atomic<int64_t> seconds{0};
  options.prune_clock = [&seconds] { return Clock::time_point(std::chrono::seconds(seconds)); };
  start();
  reports(1);
  // Pairs of clock time and prunings expected so far, against the default gap. 1600 is exactly 600
  // s after the pruning at 1000 and does not count; 1601 is 601 s after and does. The gap then
  // runs from 1601, so 2201 is too early and 2202 prunes.
  const std::pair<int64_t, int> steps[] = {{1000, 1}, {1600, 1}, {1601, 2}, {2201, 2}, {2202, 3}};
  int finished = 0;
  for (const auto& [at, expected] : steps) {
    // Set before the dispatch, so that the session already reads this time when the job ends.
    seconds = at;
    script.dispatch("job-" + std::to_string(at), "1");
    jobs.wait_finished(++finished);
    next_heartbeat();
    next_heartbeat();
    EXPECT_EQ(prunes, expected) << "a job ending at " << at << " s";
  }
  script.end();
  EXPECT_EQ(finish(), "");
}

TEST_F(SessionTest, AJobFinishingBesideAnotherDoesNotPrune) {
  // With no gap to wait for, a count of 0 below can only come from the job still running.
  options.prune_gap = 0ms;
  start();
  reports(1);
  script.dispatch("long");
  script.dispatch("short", "1");
  jobs.wait_finished(1);
  next_heartbeat();
  next_heartbeat();
  EXPECT_EQ(prunes, 0);
  script.cancel("long");
  jobs.wait_aborted(1);
  next_heartbeat();
  next_heartbeat();
  EXPECT_EQ(prunes, 1) << "the last job ended, aborted or not";
  script.end();
  EXPECT_EQ(finish(), "");
}

TEST_F(SessionTest, MissedTicksAfterASlowPruningFireBackToBack) {
  options.tick_period = 100ms;
  // Blocks for 650 ms, so about six ticks of 100 ms fall due meanwhile.
  options.prune = [](const std::filesystem::path&, uint64_t) {
    std::this_thread::sleep_for(650ms);
  };
  start();
  reports(1);
  script.dispatch("a", "1");
  jobs.wait_finished(1);
  size_t before = server.requests_raw("Session").size();
  reports(before + 8);
  script.end();
  EXPECT_EQ(finish(), "");
  auto times = script.arrivals();
  // Find the pause of the pruning, then count the heartbeats right after it.
  size_t gap_end = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    // 500 ms lies between the normal 100 ms spacing and the 650 ms pause. `gap_end` is the first
    // arrival after the pause; 0 means none was found, as the loop starts at 1.
    if (times[i] - times[i - 1] > 500ms) gap_end = i;
  }
  ASSERT_GT(gap_end, 0u) << "no pause seen";
  ASSERT_GT(times.size(), gap_end + 4);
  // Four intervals at the normal pace would take 400 ms; all of them together must take less than
  // a single tick.
  EXPECT_LT(times[gap_end + 4] - times[gap_end], 90ms)
      << "the missed ticks came one tick apart instead of back to back";
}

TEST_F(SessionTest, GpuReadingIsCollectedOneTickLater) {
  config.cap.gpu = 1;
  std::atomic<int> probes{0};
  // Answers at once, so the 0 in the first heartbeat comes from the order of the steps, not from a
  // slow probe.
  options.gpu_probe = [&probes]() -> asio::awaitable<uint32_t> {
    ++probes;
    co_return 77u;
  };
  start();
  auto all = reports(4);
  script.end();
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(all[1].gpu_usage(), 0u) << "the first tick has no earlier probe";
  EXPECT_EQ(all[2].gpu_usage(), 77u);
  EXPECT_EQ(all[3].gpu_usage(), 77u);
  EXPECT_GE(probes, 3);
}

TEST_F(SessionTest, LateOrAbsentGpuProbesReadZero) {
  std::atomic<int> probes{0};
  options.gpu_probe = [&probes]() -> asio::awaitable<uint32_t> {
    ++probes;
    asio::steady_timer slow(co_await asio::this_coro::executor, 300ms);
    co_await slow.async_wait(asio::use_awaitable);
    co_return 50u;
  };
  start();  // gpu 0: no probe at all
  auto all = reports(4);
  script.end();
  EXPECT_EQ(finish(), "");
  // Tells a probe that was not started from one that was merely late, since both would read 0.
  EXPECT_EQ(probes, 0);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].gpu_usage(), 0u);
}

TEST_F(SessionTest, SlowGpuProbeGivesZero) {
  config.cap.gpu = 2;
  options.gpu_probe = []() -> asio::awaitable<uint32_t> {
    // Far longer than the three ticks watched: the heartbeats must come without waiting for the
    // reading.
    asio::steady_timer slow(co_await asio::this_coro::executor, 5s);
    co_await slow.async_wait(asio::use_awaitable);
    co_return 50u;
  };
  start();
  auto all = reports(4);
  script.end();
  EXPECT_EQ(finish(), "");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].gpu_usage(), 0u);
}

TEST_F(SessionTest, HeartbeatWithoutRoomEndsTheSession) {
  options.queue_capacity = 2;
  options.heartbeat_limit = 100ms;
  // Floods the two-place queue with 512 KiB logs and stops only when it is aborted, so a heartbeat
  // finds no room within its 100 ms limit.
  options.job_task = [](JobInputs inputs) -> asio::awaitable<void> {
    proto::RunnerReport log;
    log.lease = inputs.dispatch.lease;
    log.log.assign(512 * 1024, 'x');
    while (true) {
      co_await inputs.queue->send(log);
    }
  };
  // The server reads the hello, starts a job that floods the queue, and reads nothing
  // more: the stream and then the queue fill up.
  server.on("Session", [](ServerCall& call) {
    call.read_raw();
    pb::Dispatch d;
    d.set_lease("flood");
    call.write(d);
    // Holds the call open without reading; returning would end the session normally instead of by
    // the limit.
    call.wait_cancelled();
    return grpc::Status::OK;
  });
  start();
  EXPECT_EQ(finish(), "deadline has elapsed");
}

TEST_F(SessionTest, RefusedSessionCallEndsTheSession) {
  server.fail("Session", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unknown runner"));
  start();
  std::string error = finish();
  EXPECT_NE(error.find("unknown runner"), std::string::npos) << error;
}

TEST_F(SessionTest, UnreachableServerEndsTheSessionWithATransportError) {
  // Replaces the fixture's address with a port where no server is expected to listen, so the
  // connection itself fails and no gRPC status comes back.
  config.server = "http://127.0.0.1:1";
  start();
  EXPECT_EQ(finish(), "transport error");
}

}  // namespace
}  // namespace qz::test
