// Sessions that end while the server is still sending must never take the runner down.
// Each case runs real `qz-runner run` processes side by side against the reference server;
// every process lives through several sessions that end the same way, and then one more
// session that shows it still works (that one deletes runner.toml, so the process ends
// with 0 after its pause). A fault that shows once in twenty sessions fails the case.
//
// QZ_STRESS_REPEATS sets the number of sessions each case ends (default 50).
#include <sys/types.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "platform/process.hpp"
#include "runner/config.hpp"
#include "tests/proto/run_async.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/stress_repeats.hpp"

namespace qz::test {
namespace {

namespace fs = std::filesystem;

size_t repeats() { return test::stress_repeats(50); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runners side by side, each ending `rounds` sessions the way the case wants before one
// last session. Their number and rounds cover the repeats with as few rounds as
// reasonable: each round costs the 3-second pause between sessions.
class SessionEndStress : public ::testing::Test {
 protected:
  static constexpr size_t kMaxRunners = 25;

  SessionEndStress()
      : runners_(std::min(repeats(), kMaxRunners)),
        rounds_((repeats() + runners_ - 1) / runners_) {}

  void write_homes(int port, uint32_t max_jobs) {
    for (size_t i = 0; i < runners_; ++i) {
      auto& home = homes_.emplace_back(std::make_unique<TempDir>());
      Config config;
      config.name = "stress-" + std::to_string(i);
      config.server = "http://127.0.0.1:" + std::to_string(port);
      config.token = "token-" + std::to_string(i);
      config.cap.workflow_version = 2;
      config.cap.max_jobs = max_jobs;
      config.cap.executor = "native";
      std::ofstream(home->path() / "runner.toml") << config_to_toml(config);
      by_token_[config.token] = i;
    }
  }

  void start_runners() {
    for (const auto& home : homes_) {
      fs::path path = home->path();
      results_.push_back(std::async(std::launch::async, [path] {
        return run_process(QZ_RUNNER_EXE, {"--home", path.string(), "run"});
      }));
    }
  }

  // The last session of a runner: it was welcomed, so the runner is alive; it stops it.
  void end_with_final_session(ServerCall& call) {
    auto hello = call.read<pb::RunnerReport>();
    if (!hello) return;
    fs::remove(homes_.at(by_token_.at(hello->token()))->path() / "runner.toml");
  }

  // Which session of its runner this call is, counting from 1.
  size_t session_number(const pb::RunnerReport& hello) {
    std::lock_guard lock(mutex_);
    return ++sessions_[hello.token()];
  }

  // Every runner ended with 0 after rounds + 1 sessions; each ended session printed a
  // line that `expected` accepts.
  void check_runners(const std::function<bool(const std::string&)>& expected) {
    for (size_t i = 0; i < results_.size(); ++i) {
      SCOPED_TRACE("runner " + std::to_string(i));
      auto result = results_[i].get();
      EXPECT_EQ(result.exit_code, 0) << result.err;
      auto connected = lines(result.out);
      EXPECT_GE(connected.size(), rounds_ + 1) << result.out;
      for (const auto& line : connected)
        EXPECT_EQ(line, "stress-" + std::to_string(i) + " connected");
      for (const auto& line : lines(result.err)) EXPECT_TRUE(expected(line)) << line;
    }
  }

  // Runs a case whose sessions end through `scenario`, a Session handler.
  void run_case(uint32_t max_jobs, const std::function<void(ServerCall&)>& scenario,
                const std::function<bool(const std::string&)>& expected) {
    ReferenceServer server;
    server.on("Session", [&](ServerCall& call) {
      auto hello = call.read<pb::RunnerReport>();
      if (!hello) return grpc::Status::OK;
      if (session_number(*hello) > rounds_) {
        fs::remove(homes_.at(by_token_.at(hello->token()))->path() / "runner.toml");
        return grpc::Status::OK;
      }
      scenario(call);
      return grpc::Status::OK;
    });
    write_homes(server.port(), max_jobs);
    start_runners();
    check_runners(expected);
  }

  static bool starts_with(const std::string& line, const std::string& prefix) {
    return line.rfind(prefix, 0) == 0;
  }

  size_t runners_;
  size_t rounds_;
  std::vector<std::unique_ptr<TempDir>> homes_;
  std::map<std::string, size_t> by_token_;
  std::mutex mutex_;
  std::map<std::string, size_t> sessions_;
  std::vector<std::future<ProcessResult>> results_;
};

pb::Dispatch dispatch(const std::string& lease, bool cancel = false) {
  pb::Dispatch d;
  d.set_lease(lease);
  d.set_job_json("{}");
  d.set_cancel(cancel);
  return d;
}

TEST_F(SessionEndStress, NoAvailableSlotUnderADispatchFlood) {
  run_case(
      1,
      [](ServerCall& call) {
        for (int i = 0; i < 1000; ++i)
          if (!call.write(dispatch("flood-" + std::to_string(i)))) break;
      },
      [](const std::string& line) { return line == "Session ended: No available slot"; });
}

TEST_F(SessionEndStress, MalformedFrameMidStream) {
  run_case(
      8,
      [](ServerCall& call) {
        call.write(dispatch("first"));
        call.write(dispatch("second"));
        call.write_raw(std::string("\x08\x01", 2));  // the lease as a varint
        for (int i = 0; i < 1000; ++i)
          if (!call.write(dispatch("after-" + std::to_string(i), i % 2 == 1))) break;
      },
      [](const std::string& line) {
        return line ==
               "Session ended: code: 'Internal error', message: \"failed to decode Protobuf "
               "message: Dispatch.lease: invalid wire type: Varint (expected LengthDelimited)\"";
      });
}

TEST_F(SessionEndStress, ServerClosesWhileDispatchesAndCancelsAreInFlight) {
  run_case(
      64,
      [](ServerCall& call) {
        for (int i = 0; i < 20; ++i) {
          call.write(dispatch("job-" + std::to_string(i)));
          if (i % 3 != 2) call.write(dispatch("job-" + std::to_string(i), true));
        }
      },
      [](const std::string&) { return false; });  // a stream the server ends is no error
}

// The server's process dies with every stream open; a new one takes its port before the
// runners come back after their pause.
TEST_F(SessionEndStress, ServerProcessDies) {
  boost::asio::io_context io;
  auto start_server = [&](int port) {
    auto child = platform::ChildProcess::start(
        io.get_executor(),
        {QZ_DYING_SERVER_EXE, {std::to_string(port), std::to_string(runners_)}, {}, false});
    boost::asio::streambuf first_line;
    boost::asio::read_until(child.out(), first_line, '\n');
    std::string text{std::istreambuf_iterator<char>(&first_line), {}};
    return std::make_pair(std::move(child), std::stoi(text));
  };
  auto [child, port] = start_server(0);
  write_homes(port, 64);
  start_runners();
  for (size_t round = 0; round < rounds_; ++round) {
    int code = run_async(io, child.wait());
    ASSERT_EQ(code, 128 + SIGKILL) << "the server process did not die as planned";
    if (round + 1 < rounds_) child = start_server(port).first;
  }
  ReferenceServer server(std::nullopt, port);
  server.on("Session", [&](ServerCall& call) {
    end_with_final_session(call);
    return grpc::Status::OK;
  });
  check_runners([](const std::string& line) { return starts_with(line, "Session ended: "); });
}

}  // namespace
}  // namespace qz::test
