#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/service_control.hpp"

namespace qz::platform {

namespace {

// What the running dispatcher serves. One dispatcher per process at a time. The handler is
// called with the lock held, and the stopped report clears it under the lock, so that no
// control reaches the handler's context once the service has reported stopped (its
// owner may release the context right after the report).
struct Dispatcher {
  std::recursive_mutex mutex;
  bool serving = false;
  std::string name;
  int socket = -1;
  ServiceControlHandler handler = nullptr;
  void* context = nullptr;
};

Dispatcher& dispatcher() {
  static Dispatcher instance;
  return instance;
}

// Wakes the dispatcher's thread. Made once and never closed, so that a signal handler
// that runs late still writes into a pipe of its own.
int wake_read = -1;
int wake_write = -1;
std::atomic<int> stop_signals{0};
std::atomic<bool> main_done{false};
static_assert(std::atomic<int>::is_always_lock_free);

void make_wake_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_read = fds[0];
    wake_write = fds[1];
  });
  if (wake_read < 0) throw last_os_error();
}

void wake() {
  char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost by dropping this one.
  [[maybe_unused]] ssize_t n = ::write(wake_write, &byte, 1);
}

void on_stop_signal(int) {
  int saved = errno;
  stop_signals.fetch_add(1);
  wake();
  errno = saved;
}

// Connects a datagram socket to the manager's notify socket named in NOTIFY_SOCKET (a
// path, or an abstract name after '@').
int connect_notify_socket() {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (!address || !*address) throw IoError(ENOTCONN);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  size_t length = std::strlen(address);
  if (address[0] != '/' && address[0] != '@') throw IoError(EAFNOSUPPORT);
  if (length >= sizeof sun.sun_path) throw IoError(ENAMETOOLONG);
  std::memcpy(sun.sun_path, address, length);
  if (address[0] == '@') sun.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw last_os_error();
  auto size = socklen_t(offsetof(sockaddr_un, sun_path) + length);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sun), size) != 0) {
    IoError error = last_os_error();
    ::close(fd);
    throw error;
  }
  return fd;
}

void drain_wake_pipe() {
  char buffer[64];
  while (::read(wake_read, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

void run_service_dispatcher(const std::string& name, ServiceMain main) {
  make_wake_pipe();
  auto& d = dispatcher();
  {
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    if (d.serving) throw IoError(EBUSY);
  }
  int socket = connect_notify_socket();
  {
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    d.serving = true;
    d.name = name;
    d.socket = socket;
    d.handler = nullptr;
    d.context = nullptr;
  }
  drain_wake_pipe();
  stop_signals.store(0);
  main_done.store(false);

  struct sigaction action {
  }, previous{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previous);

  std::thread service([main, name] {
    try {
      main({name});
    } catch (...) {
      // The service's entry returns nothing; whatever escapes it ends the service.
    }
    main_done.store(true);
    wake();
  });

  int pending = 0;
  while (true) {
    pollfd fd{wake_read, POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    drain_wake_pipe();
    pending += stop_signals.exchange(0);
    {
      std::lock_guard<std::recursive_mutex> lock(d.mutex);
      if (d.handler) {
        for (; pending > 0; --pending) d.handler(kControlStop, 0, nullptr, d.context);
      }
    }
    if (main_done.load()) break;
  }
  service.join();

  ::sigaction(SIGTERM, &previous, nullptr);
  std::lock_guard<std::recursive_mutex> lock(d.mutex);
  d.serving = false;
  d.handler = nullptr;
  d.context = nullptr;
  ::close(std::exchange(d.socket, -1));
}

ServiceStatusHandle register_service_control_handler(const std::string& name,
                                                     ServiceControlHandler handler, void* context) {
  auto& d = dispatcher();
  {
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    if (!d.serving || d.name != name || !handler) throw IoError(EINVAL);
    d.handler = handler;
    d.context = context;
  }
  wake();  // delivers a stop that came before the registration
  std::lock_guard<std::recursive_mutex> lock(d.mutex);
  return ServiceStatusHandle{d.socket};
}

bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  std::string message;
  switch (status.current_state) {
    case kServiceRunning:
      message = "READY=1";
      break;
    case kServiceStopPending:
      message = "STOPPING=1";
      break;
    case kServiceStopped:
      message = fmt::format("STOPPING=1\nEXIT_STATUS={}", status.win32_exit_code);
      break;
    default:
      errno = EINVAL;
      return false;
  }
  if (status.current_state == kServiceStopped) {
    std::lock_guard<std::recursive_mutex> lock(dispatcher().mutex);
    dispatcher().handler = nullptr;
    dispatcher().context = nullptr;
  }
  ssize_t n;
  do {
    n = ::send(handle.socket, message.data(), message.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(message.size());
}

}  // namespace qz::platform
