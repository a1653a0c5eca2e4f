// The built executable as a service: started with a notify socket of the test's own,
// stopped with SIGTERM, or started from a console.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "runner/config.hpp"
#include "tests/support/notify_socket.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/run_process.hpp"

namespace qz::test {
namespace {

namespace fs = std::filesystem;

ProcessOptions without_home() {
  ProcessOptions options;
  options.env["QZ_RUNNER_HOME"] = std::nullopt;
  options.env["NOTIFY_SOCKET"] = std::nullopt;
  return options;
}

TEST(ServiceProcess, FromAConsoleFailsWithTheSystemError) {
  TempDir dir;
  std::vector<std::string> args{"--home", (dir / "home").string(), "service"};
  auto console = run_process(QZ_RUNNER_EXE, args, without_home());
  EXPECT_EQ(console.exit_code, 1);
  EXPECT_EQ(console.err,
            "Error: IO error in winapi call\n\nCaused by:\n"
            "    Transport endpoint is not connected (os error 107)\n");
  EXPECT_EQ(console.out, "");

  // A notify socket that nobody listens on.
  ProcessOptions nobody = without_home();
  nobody.env["NOTIFY_SOCKET"] = (dir / "nobody").string();
  auto unreachable = run_process(QZ_RUNNER_EXE, args, nobody);
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(unreachable.err,
            "Error: IO error in winapi call\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
}

// A registered home folder whose server keeps every session open until the runner goes.
class RegisteredService : public ::testing::Test {
 protected:
  RegisteredService() {
    fs::create_directory(dir / "home");
    Config config;
    config.name = "service-1";
    config.server = "http://127.0.0.1:" + std::to_string(server.port());
    config.token = "credential-1";
    config.cap.workflow_version = 2;
    config.cap.max_jobs = 1;
    config.cap.executor = "native";
    std::ofstream(dir / "home" / "runner.toml") << config_to_toml(config);
    server.on("Session", [](ServerCall& call) {
      while (call.read_raw()) {
      }
      return grpc::Status::OK;
    });
  }

  // Starts the service, waits for its session number `session`, stops it with SIGTERM
  // (`stops` times) and checks the reports and the exit.
  void start_and_stop(size_t session, int stops) {
    NotifySocket notify(dir / "notify");
    ProcessOptions options = without_home();
    options.env["NOTIFY_SOCKET"] = notify.path().string();
    BackgroundProcess service(QZ_RUNNER_EXE, {"--home", (dir / "home").string(), "service"},
                              options);
    EXPECT_EQ(notify.receive(), "READY=1");
    server.wait_for_calls("Session", session);  // in its session
    for (int i = 0; i < stops; ++i) ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(notify.receive(), "STOPPING=1\nEXIT_STATUS=0");
    auto result = service.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(notify.receive(std::chrono::milliseconds(50)), std::nullopt);
  }

  ReferenceServer server;
  TempDir dir;
};

TEST_F(RegisteredService, RunningThenStoppedWithTheExitCodeOnStop) {
  start_and_stop(1, 2);  // two stops make one
  EXPECT_EQ(server.calls("Session"), 1u);
}

// A stop gives up the session's call while gRPC is still ending it; the process must
// still end cleanly every time.
TEST_F(RegisteredService, StopDuringASessionStress) {
  constexpr size_t kRounds = 20;
  for (size_t round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    start_and_stop(round, 1);
    if (HasFailure()) break;
  }
}

TEST(ServiceProcess, WithoutAHomeOrARegistrationStopsWithOne) {
  TempDir dir;
  NotifySocket notify(dir / "notify");
  ProcessOptions options = without_home();
  options.env["NOTIFY_SOCKET"] = notify.path().string();
  options.env["HOME"] = (dir / "profile").string();  // never used by the service
  options.cwd = dir.path();
  const std::vector<std::vector<std::string>> command_lines = {
      {"service"},                                             // no home folder at all
      {"--home", (dir / "unregistered").string(), "service"},  // no runner.toml
  };
  for (const auto& args : command_lines) {
    SCOPED_TRACE(args.front());
    auto result = run_process(QZ_RUNNER_EXE, args, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(notify.receive(), "READY=1");
    EXPECT_EQ(notify.receive(), "STOPPING=1\nEXIT_STATUS=1");
  }
}

}  // namespace
}  // namespace qz::test
