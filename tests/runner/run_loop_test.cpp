#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/runner/session_fixture.hpp"

namespace qz::test {
namespace {

namespace fs = std::filesystem;

// Sends what the process writes to standard error into a file while it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

class RunLoopTest : public SessionTest {
 protected:
  void write_config() { std::ofstream(home / "runner.toml") << config_to_toml(config); }
  void start_loop() {
    result = std::async(std::launch::async, [this] {
      try {
        runtime.block_on(run_runner(home.path(), options));
        return std::string();
      } catch (const Error& e) {
        return e.message();
      }
    });
  }
};

TEST_F(RunLoopTest, EverySessionEndsWithAPauseUntilRunnerTomlIsGone) {
  config.cap.max_jobs = 1;
  write_config();
  TempDir logs;
  CapturedStderr err(logs / "stderr");
  start_loop();
  reports(1);
  script.dispatch("one");
  jobs.wait_started(1);
  script.dispatch("two");  // no slot: the session ends and the job is aborted
  jobs.wait_aborted(1);
  server.wait_for_calls("Session", 2);  // a new session after the pause
  // The second session is ended by the server; runner.toml was deleted meanwhile.
  server.wait_for_requests<pb::RunnerReport>("Session", 3);
  fs::remove(home / "runner.toml");
  script.end();
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(server.calls("Session"), 2u);
  // Only the error of the first session is printed; a stream the server ends is none.
  EXPECT_EQ(err.text(), "Session ended: No available slot\n");
  EXPECT_EQ(jobs.started(), std::vector<std::string>{"one"});
}

TEST_F(RunLoopTest, ConfigurationIsReadOnceAndAMissingFileStopsNothingMidSession) {
  write_config();
  start_loop();
  reports(2);
  // Rewritten with other figures and deleted during the session: nothing changes yet.
  config.cap.max_jobs = 99;
  write_config();
  fs::remove(home / "runner.toml");
  next_heartbeat();
  write_config();  // back again before the session ends: the loop goes on
  script.end();
  // Wait for the hello of the second session.
  std::vector<pb::RunnerReport> hellos;
  for (size_t n = 1; hellos.size() < 2; ++n) {
    hellos.clear();
    for (const auto& r : reports(n)) {
      if (!r.token().empty()) hellos.push_back(r);
    }
  }
  const auto& second_hello = hellos[1];
  EXPECT_NE(second_hello.capabilities().find("\"max_jobs\":2"), std::string::npos)
      << "the loop keeps the configuration it loaded";
  fs::remove(home / "runner.toml");
  script.end();
  EXPECT_EQ(finish(), "");
}

TEST_F(RunLoopTest, UnregisteredHomeFailsToLoad) {
  start_loop();
  EXPECT_EQ(finish(), "Register this runner first");
  EXPECT_EQ(server.calls("Session"), 0u);
}

TEST(RunProcess, RunConnectsAndStopsOnceRunnerTomlIsGone) {
  ReferenceServer server;
  TempDir home;
  Config config;
  config.name = "builder-9";
  config.server = "http://127.0.0.1:" + std::to_string(server.port());
  config.token = "credential-9";
  config.cap.workflow_version = 2;
  config.cap.max_jobs = 1;
  config.cap.executor = "native";
  std::ofstream(home / "runner.toml") << config_to_toml(config);
  server.on("Session", [&](ServerCall& call) {
    call.read_raw();  // the hello
    fs::remove(home / "runner.toml");
    return grpc::Status::OK;
  });
  auto result = run_process(QZ_RUNNER_EXE, {"--home", home.path().string(), "run"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "builder-9 connected\n");
  EXPECT_EQ(result.err, "");
  auto hello = server.requests<pb::RunnerReport>("Session").front();
  EXPECT_EQ(hello.token(), "credential-9");
}

}  // namespace
}  // namespace qz::test
