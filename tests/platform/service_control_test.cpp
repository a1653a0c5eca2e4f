// The dispatcher against a notify socket of the test's own: status reports, and the stop
// request (SIGTERM) reaching the registered handler on the dispatcher's thread.
#include "platform/service_control.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os_error.hpp"
#include "tests/support/notify_socket.hpp"
#include "tests/support/run_process.hpp"

namespace qz::platform {
namespace {

using namespace std::chrono_literals;

// Guards `stops` and `handler_thread` while the handler and the service entry run on different
// threads. The test itself reads the globals only after run_service_dispatcher has returned.
std::mutex mutex;
std::condition_variable changed;
int stops = 0;
std::thread::id handler_thread;
std::thread::id main_thread;
bool wrong_name_refused = false;

// Counts only stop controls but records its thread for whatever control arrives. The context must
// be the very pointer given at registration.
uint32_t count_stops(uint32_t control, uint32_t, void*, void* context) {
  EXPECT_EQ(context, &stops);
  std::lock_guard lock(mutex);
  if (control == kControlStop) ++stops;
  handler_thread = std::this_thread::get_id();
  changed.notify_all();
  return kNoError;
}

// Stops itself before it registers: the stop still reaches the handler once it is there.
void service_entry(const std::vector<std::string>& args) {
  EXPECT_EQ(args, std::vector<std::string>{"TestService"});
  main_thread = std::this_thread::get_id();
  ::kill(::getpid(), SIGTERM);
  // The wrong name is tried while the stop is already on its way, so a refused registration must
  // not use that stop up.
  try {
    register_service_control_handler("OtherService", count_stops, &stops);
  } catch (const IoError&) {
    wrong_name_refused = true;
  }
  auto handle = register_service_control_handler("TestService", count_stops, &stops);
  ServiceStatus running;
  running.current_state = kServiceRunning;
  running.controls_accepted = kAcceptStop;
  EXPECT_TRUE(set_service_status(handle, running));
  {
    std::unique_lock lock(mutex);
    // The predicate covers a handler that ran before this wait began. The time limit turns a lost
    // stop into a test failure instead of a hang.
    EXPECT_TRUE(changed.wait_for(lock, 30s, [] { return stops > 0; }));
  }
  ServiceStatus stopped;
  stopped.current_state = kServiceStopped;
  stopped.win32_exit_code = 7;
  EXPECT_TRUE(set_service_status(handle, stopped));
}

TEST(ServiceDispatcher, ReportsAndAStopThatCameBeforeTheRegistration) {
  test::TempDir dir;
  // The socket is created before the variable names it, so the dispatcher finds a receiver for its
  // reports.
  test::NotifySocket notify(dir / "notify");
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  run_service_dispatcher("TestService", service_entry);
  ::unsetenv("NOTIFY_SOCKET");

  // The running state is reported as READY=1, the stopped state as STOPPING=1 together with the
  // exit code 7 set by the entry.
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_EQ(notify.receive(), "STOPPING=1\nEXIT_STATUS=7");
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(wrong_name_refused);
  EXPECT_EQ(handler_thread, std::this_thread::get_id())
      << "controls run on the dispatcher's thread";
  // The entry has a thread of its own, which leaves the dispatcher's thread free to run the
  // handler while the entry waits for it.
  EXPECT_NE(main_thread, std::this_thread::get_id());
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the stop signal is given back";
}

TEST(ServiceDispatcher, WithoutTheServiceManagerNothingRuns) {
  ::unsetenv("NOTIFY_SOCKET");
  // Static, so the lambda can set it without a capture.
  static bool ran = false;
  try {
    run_service_dispatcher("TestService", [](const std::vector<std::string>&) { ran = true; });
    ADD_FAILURE() << "the dispatcher ran";
  } catch (const IoError& e) {
    EXPECT_EQ(e.os_code(), ENOTCONN);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qz::platform
