// Several noisy jobs at once on one session of the real binary: each job's log reaches
// the server whole, masked and in the order its step wrote it, however the jobs'
// messages interleave on the session's one stream.
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "runner/config.hpp"
#include "tests/support/noisy_job.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/stand_ins.hpp"

namespace qz::test {
namespace {

constexpr int kJobs = 8;
constexpr int kLines = 1500;

TEST(ConcurrentJobsProcess, EveryLogArrivesWholeMaskedAndInOrder) {
  StandIns stand_ins;
  ReferenceServer server;
  std::mutex mutex;
  std::map<std::string, std::string> logs, outcomes;
  std::condition_variable all_done;

  server.on("Session", [&](ServerCall& call) {
    call.read_raw();  // the hello
    for (int n = 1; n <= kJobs; ++n) call.write(noisy_dispatch("job-" + std::to_string(n), kLines));
    while (auto report = call.read<pb::RunnerReport>()) {
      if (report->heartbeat()) continue;
      std::lock_guard lock(mutex);
      logs[report->lease()] += report->log();
      if (!report->outcome().empty()) {
        outcomes[report->lease()] = report->outcome();
        if (outcomes.size() == kJobs) all_done.notify_all();
      }
    }
    return grpc::Status::OK;
  });
  serve_small_repository(server);

  TempDir home;
  Config config;
  config.name = "load-1";
  config.server = "http://127.0.0.1:" + std::to_string(server.port());
  config.token = "credential-1";
  config.cap.workflow_version = 2;
  config.cap.labels = {"load"};
  config.cap.max_jobs = kJobs;
  config.cap.executor = "native";
  std::ofstream(home / "runner.toml") << config_to_toml(config);
  BackgroundProcess runner(QZ_RUNNER_EXE, {"--home", home.path().string(), "run"});

  std::unique_lock lock(mutex);
  ASSERT_TRUE(
      all_done.wait_for(lock, std::chrono::seconds(60), [&] { return outcomes.size() == kJobs; }));
  for (int n = 1; n <= kJobs; ++n) {
    std::string lease = "job-" + std::to_string(n);
    EXPECT_EQ(outcomes[lease], "passed") << logs[lease];
    EXPECT_EQ(check_noisy_log(lease, logs[lease], kLines), "") << lease;
  }
}

}  // namespace
}  // namespace qz::test
