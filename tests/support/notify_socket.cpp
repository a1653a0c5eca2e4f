/*
 * Binds a Unix datagram socket in the constructor, hands out one message per receive call, and
 * closes the socket and removes its path in the destructor.
 */
#include "tests/support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qz::test {

NotifySocket::NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::string text = path_.string();
  // The length must stay below the array size, so that the zeroed address keeps a terminating null
  // after the path.
  if (text.size() >= sizeof sun.sun_path) throw std::runtime_error("notify socket path too long");
  std::memcpy(sun.sun_path, text.data(), text.size());
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind");
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds limit) {
  pollfd fd{fd_, POLLIN, 0};
  int rc;
  do {
    // A signal can interrupt the wait with EINTR, which is neither a message nor a timeout, so the
    // poll starts again.
    rc = ::poll(&fd, 1, int(limit.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return std::nullopt;
  char buffer[4096];
  // On a datagram socket one recv takes one whole message, so messages do not run together.
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, size_t(n));
}

}  // namespace qz::test
