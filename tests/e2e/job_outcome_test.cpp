// A job's road from dispatch to result: the log in its order, the result's figures, the
// upload, and how a failed step, the reports and failing tests decide the outcome.
#include <gmock/gmock.h>

#include "tests/e2e/job_fixture.hpp"

namespace qz::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using JobOutcome = JobRoadTest;

std::string checkout_line(uint64_t received, uint64_t reused) {
  return "Checkout · " + std::to_string(received) + " bytes received · " + std::to_string(reused) +
         " reused\n";
}

TEST_F(JobOutcome, PassingJobLogsInOrderReportsItsFiguresAndUploadsItsOutputs) {
  // The first step's output files cover different cases: greeting.txt is a plain copy, copy.txt
  // joins the empty file and the duplicate and so equals the greeting, data.txt is too large for
  // one upload piece, and objects.bin is matched only by the cache patterns.
  json job = job_of(
      {step("Build",
            "echo \"building $QZ_REPO at $QZ_REVISION on $QZ_BRANCH (run $QZ_RUN_ID, CI=$CI)\"\n"
            "cat restored/cache.txt deps/lib/out.txt\n"
            "echo \"the deploy token is $QZ_SECRET_DEPLOY_TOKEN\"\n"
            "mkdir -p out build-cache\n"
            "cp src/greeting.txt out/greeting.txt\n"
            "cat empty.txt docs/greeting-copy.txt > out/copy.txt\n"
            "cp data/generated.txt out/data.txt\n"
            "printf objects > build-cache/objects.bin\n"),
       step("Test", "./scripts/report.sh 0\necho tests written\n")},
      {{"junit", {"reports/*.xml"}},
       {"metrics", {"metrics.json"}},
       {"artifacts", {"out/**"}},
       {"cache", {{"key", "build-1"}, {"paths", {"build-cache/**"}}}},
       {"timeout_seconds", 300}});
  auto results = run_in_turn({make_dispatch("lease-pass", job)});
  ASSERT_EQ(results.size(), 1u);
  const auto& result = results[0];
  // The folder is looked for once, without polling, because a wait would also accept a runner that
  // sent the result first and cleaned up afterwards.
  EXPECT_TRUE(job_folders().empty()) << "the job folder goes before the result";

  const uint64_t received = repository->distinct_size;
  // With an empty store each distinct chunk is fetched once, so only the repeated content counts
  // as reused. Without a repeated file this would be 0 and the check of the reused figure would
  // prove little.
  const uint64_t reused = repository->total_size - received;
  ASSERT_GT(reused, 0u) << "the sample repository holds one file twice";
  auto messages = log_messages("lease-pass");
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "\n▶ build · main @ 4f2a9c1\n");
  EXPECT_EQ(messages[1], checkout_line(received, reused));
  // The 32 bytes in the full log are the two restored files that the first step prints: "cached
  // output" and "dependency output" with their newlines are 14 + 18.
  EXPECT_EQ(messages[2], "Restored " + std::to_string(restored_bytes()) +
                             " bytes from cache and dependencies\n");
  EXPECT_EQ(log_of("lease-pass"), "\n▶ build · main @ 4f2a9c1\n" + checkout_line(received, reused) +
                                      "Restored 32 bytes from cache and dependencies\n"
                                      "\n▶ Step 1 · Build \n"
                                      "building sample at 4f2a9c1 on main (run 7, CI=true)\n"
                                      "cached output\n"
                                      "dependency output\n"
                                      "the deploy token is ***\n"
                                      "Step 1 · # ms · exit code: 0\n"
                                      "\n▶ Step 2 · Test \n"
                                      "tests written\n"
                                      "Step 2 · # ms · exit code: 0\n"
                                      "Tests: 3 total, 0 failed, 1 skipped\n");

  EXPECT_EQ(result.outcome(), "passed");
  EXPECT_EQ(result.bytes_received(), received);
  EXPECT_EQ(result.bytes_reused(), reused);
  EXPECT_EQ(result.tests_total(), 3u);
  EXPECT_EQ(result.tests_failed(), 0u);
  EXPECT_EQ(result.tests_skipped(), 1u);
  EXPECT_TRUE(result.failed_tests().empty());
  // A protobuf map has no fixed iteration order; copied into a std::map the entries are sorted by
  // name, as ElementsAre needs.
  std::map<std::string, double> metrics(result.metric_values().begin(),
                                        result.metric_values().end());
  EXPECT_THAT(metrics, ElementsAre(Pair("build_seconds", 1.5), Pair("files", 6.0)));
  // Nothing else is set on a result.
  EXPECT_EQ(result.log(), "");
  EXPECT_EQ(result.token(), "");
  EXPECT_EQ(result.capabilities(), "");
  EXPECT_FALSE(result.heartbeat());
  EXPECT_EQ(result.cpu_usage(), 0u);
  EXPECT_EQ(result.memory_used_mb(), 0u);
  EXPECT_TRUE(result.cached_repos().empty());
  EXPECT_TRUE(result.running_leases().empty());

  // The upload: every listed file, whole, in pieces of at most 1 MiB, eof on the last.
  const auto files = sample_files();
  const std::string& greeting = files[1].content;
  const std::string& data = files[3].content;
  auto uploads = uploads_of("lease-pass");
  EXPECT_EQ(server.requests<pb::Output>("Upload").size(), 5u) << "every piece carries the lease";
  // This has to hold before the lookups below, since operator[] adds a default entry for a path
  // that was not uploaded.
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(uploads["out/greeting.txt"].data, greeting);
  EXPECT_EQ(uploads["out/copy.txt"].data, greeting);
  EXPECT_EQ(uploads["out/data.txt"].data, data);
  EXPECT_EQ(uploads["out/data.txt"].pieces, 2u);
  EXPECT_EQ(uploads["build-cache/objects.bin [cache]"].data, "objects");
  EXPECT_FALSE(uploads["out/greeting.txt"].cache);
  EXPECT_TRUE(uploads["build-cache/objects.bin [cache]"].cache);

  // The job's requests carry its lease; the repository's store outlives the job.
  for (const auto& request : server.requests<pb::SnapshotRequest>("Snapshot"))
    EXPECT_EQ(request.lease(), "lease-pass");
  for (const auto& request : server.requests<pb::RestoreRequest>("Restore"))
    EXPECT_EQ(request.lease(), "lease-pass");
  auto chunk_requests = server.requests<pb::ChunksRequest>("Chunks");
  // The home is new, so the store has nothing yet and one call asks for all chunks; the count
  // equals the distinct blocks, so the content held twice is asked for once.
  ASSERT_EQ(chunk_requests.size(), 1u);
  EXPECT_EQ(chunk_requests[0].lease(), "lease-pass");
  EXPECT_EQ(size_t(chunk_requests[0].ids_size()), repository->blocks.size());
  EXPECT_TRUE(fs::is_directory(home / "cache" / kRepo));
}

// After the steps, the first of: a failed JUnit read, a failed metrics read, a failed
// step, failing tests decides the error; whatever was read before it is still reported,
// and a failed job uploads nothing.
TEST_F(JobOutcome, FailureDecidedByTheFirstFaultAfterTheSteps) {
  // One faulty job and what must be left of it. log_tail is only the end of the log, where the
  // test summary and the error line stand; metrics tells whether both metric values reach the
  // result or none do.
  struct Case {
    std::string lease;
    std::string first_step;
    json reports;
    std::string log_tail;
    uint32_t total, failed, skipped;
    std::vector<std::string> failed_names;
    bool metrics;
  };
  const json good = {{"junit", {"reports/*.xml"}}, {"metrics", {"metrics.json"}}};
  // report.sh takes the number of failing cases: an argument of 2 gives 5 total, 2 failed and 1
  // skipped, so the total is 3 plus the argument. It also writes metrics.json, so in
  // junit-masks-step the missing metrics show that reading stopped at the JUnit fault, not that
  // there was nothing to read.
  const Case cases[] = {
      {"step-fails",
       "./scripts/report.sh 2\nexit 3\n",
       good,
       "Step 1 · # ms · exit code: 3\nTests: 5 total, 2 failed, 1 skipped\n✗ Step 1 failed\n",
       5,
       2,
       1,
       {"broken::case_1", "broken::case_2"},
       true},
      {"junit-masks-step",
       "./scripts/report.sh 2\nexit 3\n",
       {{"junit", {"nothing/*.xml"}}, {"metrics", {"metrics.json"}}},
       "Step 1 · # ms · exit code: 3\n✗ No JUnit test cases found\n",
       0,
       0,
       0,
       {},
       false},
      {"metrics-mask-step",
       "./scripts/report.sh 0\nexit 3\n",
       {{"junit", {"reports/*.xml"}}, {"metrics", {"nothing.json"}}},
       "Step 1 · # ms · exit code: 3\nTests: 3 total, 0 failed, 1 skipped\n✗ No metrics found\n",
       3,
       0,
       1,
       {},
       false},
      {"tests-fail",
       "./scripts/report.sh 1\n",
       good,
       "Step 1 · # ms · exit code: 0\n"
       "\n▶ Step 2 · After \n"
       "Step 2 · # ms · exit code: 0\n"
       "Tests: 4 total, 1 failed, 1 skipped\n✗ Tests failed\n",
       4,
       1,
       1,
       {"broken::case_1"},
       true},
  };
  std::vector<pb::Dispatch> jobs;
  for (const auto& c : cases) {
    json extra = c.reports;
    // These patterns match files the first step has written, so an empty upload comes from the
    // failure and not from patterns without a match.
    extra["artifacts"] = {"reports/**", "metrics.json"};
    jobs.push_back(make_dispatch(
        c.lease, job_of({step("Work", c.first_step),
                         step("After", "touch " + (marks / (c.lease + ".after")).string() + "\n")},
                        extra)));
  }
  auto results = run_in_turn(jobs);
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto& result = results[i];
    SCOPED_TRACE(c.lease);
    std::string log = log_of(c.lease);
    // The length is compared first because the unsigned subtraction would wrap round for a log
    // shorter than the tail.
    EXPECT_TRUE(log.size() >= c.log_tail.size() &&
                log.compare(log.size() - c.log_tail.size(), c.log_tail.size(), c.log_tail) == 0)
        << log;
    EXPECT_EQ(result.outcome(), "failed");
    // All cases run on one runner and one store: the first job receives the distinct chunks and
    // later ones can reuse them, so only the sum is the same for each.
    EXPECT_EQ(result.bytes_received() + result.bytes_reused(), repository->total_size);
    EXPECT_EQ(result.tests_total(), c.total);
    EXPECT_EQ(result.tests_failed(), c.failed);
    EXPECT_EQ(result.tests_skipped(), c.skipped);
    EXPECT_EQ(std::vector<std::string>(result.failed_tests().begin(), result.failed_tests().end()),
              c.failed_names);
    EXPECT_EQ(result.metric_values_size(), c.metrics ? 2 : 0);
    EXPECT_TRUE(uploads_of(c.lease).empty());
    // In tests-fail the script itself exits with 0, so the second step still runs and the job
    // fails only when the report is read.
    bool step_failed = c.lease != "tests-fail";
    EXPECT_EQ(fs::exists(marks / (c.lease + ".after")), !step_failed)
        << "no step runs after a failed one";
  }
  EXPECT_EQ(server.calls("Upload"), 0u);
}

TEST_F(JobOutcome, TimedOutJobEndsItsStepsAndReadsAndUploadsNothing) {
  // The first step leaves valid reports and metrics before the second outlasts the 1-second limit
  // with its 60-second sleep. Their absence from the result then shows that a timed-out job skips
  // the reading.
  json job = job_of({step("Reports", "./scripts/report.sh 0\n"),
                     step("Hang", record_pid() + background_sleep() + "echo waiting\nsleep 60\n")},
                    {{"junit", {"reports/*.xml"}},
                     {"metrics", {"metrics.json"}},
                     {"artifacts", {"reports/**"}},
                     {"timeout_seconds", 1}});
  auto results = run_in_turn({make_dispatch("lease-slow", job)});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(job_folders().empty()) << "the job folder goes before the result";
  wait_until([&] { return live_step_pids().empty(); }, "the step's processes to end");
  // An empty list of recorded processes would satisfy the wait above as well, so this makes sure
  // both ids, the step's own and the background sleep's, were really recorded.
  EXPECT_EQ(step_pids().size(), 2u);

  std::string log = log_of("lease-slow");
  // The step that was cut off gets no footer with a time and exit code; the error line follows its
  // last output directly.
  const std::string tail = "\n▶ Step 2 · Hang \nwaiting\n✗ Job timed out\n";
  EXPECT_TRUE(log.size() > tail.size() && log.substr(log.size() - tail.size()) == tail) << log;
  EXPECT_EQ(log.find("Tests:"), std::string::npos) << log;
  const auto& result = results[0];
  EXPECT_EQ(result.outcome(), "failed");
  EXPECT_EQ(result.bytes_received(), repository->distinct_size);
  EXPECT_EQ(result.tests_total(), 0u);
  EXPECT_EQ(result.metric_values_size(), 0);
  EXPECT_EQ(server.calls("Upload"), 0u);
}

}  // namespace
}  // namespace qz::test
