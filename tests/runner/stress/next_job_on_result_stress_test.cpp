// A one-slot runner whose server dispatches the next job as soon as the result of the
// last one arrives: the slot is free by then, every time, so the session lives through
// the whole run. The result is the job task's last message, but the task completes on its
// own strand a moment later; a dispatch handled in between once found the slot taken.
//
// QZ_STRESS_REPEATS sets the number of jobs (default 60; the fault showed within ten).
#include <atomic>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "runner/config.hpp"
#include "tests/support/noisy_job.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/stand_ins.hpp"
#include "tests/support/stress_repeats.hpp"

namespace qz::test {
namespace {

namespace fs = std::filesystem;

int repeats() { return int(test::stress_repeats(60)); }

TEST(NextJobOnResultStress, OneSlotTakesEachJobDispatchedOnTheLastResult) {
  StandIns stand_ins;
  ReferenceServer server;
  serve_small_repository(server);
  TempDir home;
  const int jobs = repeats();
  std::promise<std::string> outcome;
  std::atomic<int> sessions{0};
  // Ends the run: the runner exits after this session, once it finds runner.toml gone.
  auto end_run = [&](std::string what) {
    fs::remove(home / "runner.toml");
    outcome.set_value(std::move(what));
    return grpc::Status::OK;
  };

  server.on("Session", [&](ServerCall& call) {
    if (sessions++ > 0) return grpc::Status::OK;  // a later session ends at once
    call.read_raw();                              // the hello
    for (int n = 1; n <= jobs; ++n) {
      std::string lease = "next-" + std::to_string(n);
      call.write(noisy_dispatch(lease, 2));
      std::string log;
      while (true) {
        auto report = call.read<pb::RunnerReport>();
        if (!report) return end_run("the session ended during job " + std::to_string(n));
        if (report->heartbeat()) continue;
        log += report->log();
        if (report->outcome().empty()) continue;
        if (report->outcome() != "passed" || !check_noisy_log(lease, log, 2).empty())
          return end_run(lease + " " + report->outcome() + ": " + log);
        break;
      }
    }
    return end_run("");
  });

  Config config;
  config.name = "one-slot";
  config.server = "http://127.0.0.1:" + std::to_string(server.port());
  config.token = "credential-1";
  config.cap.workflow_version = 2;
  config.cap.labels = {"load"};
  config.cap.max_jobs = 1;
  config.cap.executor = "native";
  std::ofstream(home / "runner.toml") << config_to_toml(config);
  BackgroundProcess runner(QZ_RUNNER_EXE, {"--home", home.path().string(), "run"});

  EXPECT_EQ(outcome.get_future().get(), "");
  auto result = runner.finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "") << "no session may end with an error";
  EXPECT_EQ(server.calls("Session"), 1u);
}

}  // namespace
}  // namespace qz::test
