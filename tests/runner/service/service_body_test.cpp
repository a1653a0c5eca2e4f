// The service body against the reference server: the run loop raced against the stop
// queue, and the control handler that feeds the queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>

#include "runner/service/service_host.hpp"
#include "tests/runner/session_fixture.hpp"

namespace qz::test {
namespace {

namespace fs = std::filesystem;

class ServiceBodyTest : public SessionTest {
 protected:
  // An inherited variable would supply a home folder and upset the tests that start the body
  // without --home.
  ServiceBodyTest() { ::unsetenv("QZ_RUNNER_HOME"); }
  // A stopped body leaves its session's call to end on the server's side: the script
  // that serves it must outlive it.
  ~ServiceBodyTest() override {
    // Runs before the base class and its script are torn down. Without a session there is nothing
    // to wait for, and the wait is skipped.
    if (size_t calls = server.calls("Session")) server.wait_for_ended("Session", calls);
  }

  // Saves the config as it is now, so a test changes its fields first and calls this before
  // start_body().
  void write_config() { std::ofstream(home / "runner.toml") << config_to_toml(config); }
  std::vector<std::string> service_args() {
    return {"qz-runner", "--home", home.path().string(), "service"};
  }
  // Splits the stop queue: the fixture keeps the sending end for control(), and the receiving end
  // moves into the task. The async policy gives the body a thread of its own; a deferred task
  // would not start until finish_body() asked for its result.
  void start_body(std::vector<std::string> args) {
    auto queue = make_stop_queue();
    sender.emplace(std::move(queue.first));
    body = std::async(std::launch::async,
                      [this, args = std::move(args), stop = std::move(queue.second)]() mutable {
                        // Lives in the task's frame, which block_on does not leave until the body
                        // has returned, so the body may refer to it throughout.
                        ServiceBodyOptions body_options;
                        body_options.args = args;
                        body_options.session = &options;
                        return runtime.block_on(service_body(std::move(stop), body_options));
                      });
  }
  // Returns the body's exit code. get() uses up the future, so each start_body() is paired with
  // one call of this.
  int finish_body() {
    if (body.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the service body did not end";
      // Dropping the sending end counts as a stop, which gives a stuck body a last reason to end
      // so that get() below can return.
      sender.reset();
    }
    return body.get();
  }
  // Calls the handler with the sender as its context pointer, so start_body() must have run and
  // the sender must not have been reset.
  uint32_t control(uint32_t code) { return service_control_handler(code, 0, nullptr, &*sender); }

  std::optional<StopSender> sender;
  std::future<int> body;
};

TEST_F(ServiceBodyTest, TwoStopsDuringASessionEndItOnceWithoutResults) {
  write_config();
  start_body(service_args());
  reports(1);
  script.dispatch("lease-1");
  // Waits until the job runs, so the stops meet a session with work in progress.
  jobs.wait_started(1);
  EXPECT_EQ(control(platform::kControlStop), platform::kNoError);
  EXPECT_EQ(control(platform::kControlStop), platform::kNoError);
  EXPECT_EQ(finish_body(), 0);
  jobs.wait_aborted(1);  // the job task ends on the worker pool, after its abort
  EXPECT_EQ(jobs.aborted(), std::vector<std::string>{"lease-1"});
  // One call means that the body did not open a new session after the stop.
  EXPECT_EQ(server.calls("Session"), 1u);
  for (const auto& report : server.requests<pb::RunnerReport>("Session")) {
    EXPECT_TRUE(report.outcome().empty()) << "no result is sent for an aborted job";
  }
}

TEST_F(ServiceBodyTest, StopWhileConnectingEndsTheBodyAtOnce) {
  // A server that takes the connection and never answers: the connect waits on the
  // blocking pool, which the stop abandons.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, which getsockname reads back below for the
  // server URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  config.server = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  options.channel.connect_timeout = 1s;
  write_config();
  start_body(service_args());
  pollfd incoming{listener, POLLIN, 0};
  // A pending connection makes a listening socket readable, so poll returns 1 without an accept.
  // The stop is sent only then, when the runner is known to be connecting; 30 seconds without a
  // connection returns 0.
  ASSERT_EQ(::poll(&incoming, 1, 30'000), 1) << "the runner never connected";
  control(platform::kControlStop);
  EXPECT_EQ(finish_body(), 0);
  EXPECT_EQ(server.calls("Session"), 0u);
  ::close(listener);
}

TEST_F(ServiceBodyTest, RunnerTomlGoneEndsTheServiceWithZero) {
  write_config();
  start_body(service_args());
  reports(1);
  // Removed before the session ends, so the run loop cannot find the file still there and connect
  // again.
  fs::remove(home / "runner.toml");
  script.end();
  EXPECT_EQ(finish_body(), 0);
  EXPECT_EQ(server.calls("Session"), 1u);
}

TEST_F(ServiceBodyTest, SendingEndGoneStopsTheService) {
  write_config();
  start_body(service_args());
  reports(1);
  // No control code is sent: the closed queue alone must end the body, again with 0.
  sender.reset();
  EXPECT_EQ(finish_body(), 0);
}

TEST_F(ServiceBodyTest, HomeFromTheEnvironmentWhenTheOptionIsAbsent) {
  write_config();
  ::setenv("QZ_RUNNER_HOME", home.path().c_str(), 1);
  // The command line has no --home, so the folder can come only from the variable set above.
  start_body({"qz-runner", "service"});
  reports(1);
  control(platform::kControlStop);
  EXPECT_EQ(finish_body(), 0);
  EXPECT_EQ(server.calls("Session"), 1u);
}

TEST_F(ServiceBodyTest, NoHomeOrAnUnloadableRunnerTomlEndsWithOne) {
  // No --home and no QZ_RUNNER_HOME: no fallback to the profile folder.
  start_body({"qz-runner", "service"});
  EXPECT_EQ(finish_body(), 1);
  // A home folder without runner.toml, and one whose runner.toml does not parse.
  start_body(service_args());
  EXPECT_EQ(finish_body(), 1);
  // A key without a value is not valid TOML, so this file exists but fails to load.
  std::ofstream(home / "runner.toml") << "name = ";
  start_body(service_args());
  EXPECT_EQ(finish_body(), 1);
  EXPECT_EQ(server.calls("Session"), 0u);
}

TEST(ServiceControlHandler, AnswersAndStopSignals) {
  auto queue = make_stop_queue();
  StopSender& sender = queue.first;
  // Passes the sender as context with no body running, so the queue can be inspected directly.
  auto call = [&](uint32_t code) { return service_control_handler(code, 0, nullptr, &sender); };
  EXPECT_EQ(call(platform::kControlInterrogate), platform::kNoError);
  EXPECT_FALSE(queue.second.poll()) << "interrogate stops nothing";
  // Pause, continue and shutdown are refused just like the plain numbers in the list; none of them
  // may put a signal in the queue.
  for (uint32_t other :
       std::initializer_list<uint32_t>{platform::kControlPause, platform::kControlContinue,
                                       platform::kControlShutdown, 0u, 6u, 0xffffffffu}) {
    EXPECT_EQ(call(other), platform::kErrorCallNotImplemented) << other;
  }
  EXPECT_FALSE(queue.second.poll());
  EXPECT_EQ(call(platform::kControlStop), platform::kNoError);
  // A repeated stop is still answered with success, although the queue is full by now.
  EXPECT_EQ(call(platform::kControlStop), platform::kNoError);
  EXPECT_FALSE(sender.try_send()) << "the queue holds one signal: the second stop was dropped";
  EXPECT_EQ(call(platform::kControlInterrogate), platform::kNoError);
  // The one stored signal is still there after the dropped stop and the interrogate.
  EXPECT_TRUE(queue.second.poll());
}

}  // namespace
}  // namespace qz::test
