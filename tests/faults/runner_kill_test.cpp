// The runner killed with SIGKILL wherever it is: in the middle of storing a checkout's
// chunks or rebuilding its files, and in the middle of the atomic write of runner.toml.
// What it leaves must never be mistaken for good data: every chunk under its final name
// reads back, runner.toml is absent or whole, and a runner started again in the same
// home runs a job to its end, reusing the chunks that were stored.
#include <signal.h>

#include <cstring>
#include <random>
#include <thread>

#include "runner/config.hpp"
#include "store/chunk_store.hpp"
#include "store/object_id.hpp"
#include "tests/faults/fault_fixture.hpp"

namespace qz::test {
namespace {

using RunnerKilled = FaultTest;

std::string random_bytes(size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

size_t count_files(const fs::path& root, const std::string& extension) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    n += it->path().extension() == extension;
  return n;
}

TEST_F(RunnerKilled, MidCheckoutLeavesOnlyChunksThatReadBack) {
  // Files of 64 KiB chunks, incompressible; every round adds a file, so that each has
  // chunks to fetch. Even rounds kill the runner once a random number of this round's
  // chunks is stored (after a pause of up to half a millisecond), odd ones up to 5 ms
  // after the last block has gone out, while the last chunks are stored and the files
  // rebuilt.
  std::mt19937_64 rng(7);
  std::vector<SampleFile> files = {{"src/greeting.txt", "hello\n"}};
  for (int i = 0; i < 4; ++i)
    files.push_back({"part/" + std::to_string(i) + ".bin", random_bytes(8 << 16, rng)});
  auto add_file = [&](const std::string& path) {
    files.push_back({path, random_bytes(8 << 16, rng)});
    repository =
        std::make_shared<const SampleRepository>(build_sample_repository(files, size_t(1) << 16));
    server.on("Snapshot", normal("Snapshot"));
  };
  std::atomic<int> victim{-1};
  std::atomic<int> kill_after_stream_us{-1};  // -1: no kill from the server's side
  server.on("Chunks", [&](ServerCall& call) {
    // The repository is the one in place when the round started.
    auto served = normal("Chunks")(call);
    if (int pause = kill_after_stream_us.exchange(-1); pause >= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
      while (victim.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::kill(victim.load(), SIGKILL);
    }
    return served;
  });
  const fs::path store_root = home / "cache" / kRepo;

  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    add_file("round/" + std::to_string(round) + ".bin");
    const size_t stored = count_files(store_root, ".qzc");
    const size_t to_fetch = repository->blocks.size() - stored;
    if (round % 2 == 1) kill_after_stream_us = int(rng() % 5000);
    // No background process: a kill that lands once the steps have begun would leave it
    // running (the step's process group outlives a runner killed outright).
    plan->dispatch_in(size_t(round), make_dispatch("killed-" + std::to_string(round),
                                                   job_of({step("Build", record_pid())})));
    if (round == 0) {
      start_runner_at(server.port());
      ASSERT_FALSE(HasFatalFailure());
    } else {
      runner = std::make_unique<BackgroundProcess>(
          QZ_RUNNER_EXE, std::vector<std::string>{"--home", home.string(), "run"},
          runner_options());
    }
    victim = runner->pid();
    if (round % 2 == 0) {
      const size_t kill_at = stored + 1 + rng() % (to_fetch - 1);
      wait_until([&] { return count_files(store_root, ".qzc") >= kill_at; }, "chunks to be stored",
                 std::chrono::seconds(20));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
      ::kill(runner->pid(), SIGKILL);
    }
    ProcessResult ended = runner->finish();
    runner.reset();
    victim = -1;
    EXPECT_EQ(ended.exit_code, 128 + SIGKILL) << ended.err;
    expect_store_sound();
  }
  const size_t reached_steps = step_pids().size();
  EXPECT_FALSE(job_folders().empty()) << "a killed runner deletes nothing";
  size_t rebuilt = 0;
  for (const auto& folder : job_folders()) rebuilt += count_files(folder / "source", ".bin");
  std::cout << kRounds << " kills left " << count_files(store_root / "tmp", ".tmp")
            << " temporary chunk files, " << job_folders().size() << " job folders, " << rebuilt
            << " rebuilt files; " << reached_steps << " reached the steps\n";
  for (const auto& folder : job_folders()) fs::remove_all(folder);

  plan->dispatch_in(kRounds, make_dispatch("after", recording_job()));
  runner = std::make_unique<BackgroundProcess>(
      QZ_RUNNER_EXE, std::vector<std::string>{"--home", home.string(), "run"}, runner_options());
  auto result = wait_for_result("after");
  EXPECT_EQ(result.outcome(), "passed") << log_of("after");
  EXPECT_GT(result.bytes_reused(), 0u) << "chunks stored before the kills are used";
  EXPECT_EQ(result.bytes_received() + result.bytes_reused(), repository->total_size);
  wait_for_clean_home();
  EXPECT_EQ(expect_store_sound(), repository->blocks.size());
}

TEST_F(RunnerKilled, MidAtomicWriteLeavesRunnerTomlAbsentOrWhole) {
  std::mt19937_64 rng(11);
  constexpr int kRounds = 30;
  int whole = 0;
  int absent = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(home / "runner.toml");
    const std::string name = "round-" + std::to_string(round);
    BackgroundProcess registering(QZ_RUNNER_EXE,
                                  {"--home", home.string(), "register", "--server",
                                   "http://127.0.0.1:" + std::to_string(server.port()), "--token",
                                   "t", "--name", name, "--labels", "e2e"},
                                  runner_options());
    // The reply goes out right after the request has been read: the write follows it.
    server.wait_for_raw_requests("Register", size_t(round) + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    ::kill(registering.pid(), SIGKILL);
    registering.finish();
    if (!fs::exists(home / "runner.toml")) {
      ++absent;
      continue;
    }
    try {
      Config config = load_config(home);
      EXPECT_EQ(config.name, name);
      EXPECT_EQ(config.token, "runner-credential");
      ++whole;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "runner.toml is torn: " << e.what();
    }
  }
  size_t temporaries = 0;
  for (const auto& entry : fs::directory_iterator(home))
    temporaries += entry.path().filename().string().rfind(".tmp", 0) == 0;
  std::cout << "runner.toml whole after " << whole << " kills, absent after " << absent << "; "
            << temporaries << " temporary files left\n";
  EXPECT_GT(absent, 0) << "some kills land before the move";

  // Whatever the kills left, a runner registered now runs a job.
  fs::remove(home / "runner.toml");
  plan->dispatch_in(0, make_dispatch("after", recording_job()));
  start_runner_at(server.port());
  ASSERT_FALSE(HasFatalFailure());
  expect_passes("after");
  wait_for_clean_home();
}

}  // namespace
}  // namespace qz::test
