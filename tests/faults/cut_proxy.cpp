/*
 * Relays TCP connections with one accepting thread and one thread per connection. The acceptor
 * opens a matching connection upstream, stores the pair as a Link in links_ under the mutex and
 * starts its relay. cut() takes the whole list, wakes and joins each relay and only then closes
 * its descriptors, so no relay works on a closed one. The destructor stops the acceptor first, so
 * no link can be added after its last cut.
 */
#include "tests/faults/cut_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace qz::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

CutProxy::CutProxy(int upstream_port) : upstream_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back below.
  sockaddr_in address = loopback(0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::listen(listener_, 16))
    throw std::runtime_error("proxy cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(stop_, O_CLOEXEC)) throw std::runtime_error("proxy pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

CutProxy::~CutProxy() {
  ::write(stop_[1], "x", 1);
  acceptor_.join();
  cut(Cut::Close);
  close_fd(listener_);
  close_fd(stop_[0]);
  close_fd(stop_[1]);
}

void CutProxy::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int down = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (down < 0) continue;
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(upstream_);
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&address), sizeof address)) {
      close_fd(up);
      close_fd(down);
      continue;
    }
    auto link = std::make_unique<Link>();
    link->down = down;
    link->up = up;
    if (::pipe2(link->wake, O_CLOEXEC)) throw std::runtime_error("proxy pipe");
    // The Link lives on the heap, so this reference stays good when its pointer moves into the
    // vector and when the vector grows.
    Link& ref = *link;
    std::lock_guard lock(mutex_);
    links_.push_back(std::move(link));
    // Started under the lock, so cut() never finds a Link whose thread is not there to join.
    ref.relay = std::thread([&ref] { relay(ref); });
  }
}

// Copies bytes both ways until either side ends or the wake pipe fires; ends both sides
// together, so the far peer of a side that ended sees its connection end too.
void CutProxy::relay(Link& link) {
  char buffer[65536];
  for (;;) {
    pollfd fds[3] = {{link.down, POLLIN, 0}, {link.up, POLLIN, 0}, {link.wake[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    // Leaves both sockets untouched, so that cut() decides whether they end by FIN or RST.
    if (fds[2].revents) return;
    for (int side = 0; side < 2; ++side) {
      if (!fds[side].revents) continue;
      int from = side == 0 ? link.down : link.up;
      int to = side == 0 ? link.up : link.down;
      ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) {
        ::shutdown(link.down, SHUT_RDWR);
        ::shutdown(link.up, SHUT_RDWR);
        return;
      }
      for (ssize_t sent = 0; sent < n;) {
        // send() may take only part: of 1000 bytes with 600 taken, the next round sends the last
        // 400. MSG_NOSIGNAL makes a closed peer an error and not a SIGPIPE.
        ssize_t m = ::send(to, buffer + sent, size_t(n - sent), MSG_NOSIGNAL);
        if (m <= 0) {
          ::shutdown(link.down, SHUT_RDWR);
          ::shutdown(link.up, SHUT_RDWR);
          return;
        }
        sent += m;
      }
    }
  }
}

size_t CutProxy::cut(Cut how) {
  std::vector<std::unique_ptr<Link>> links;
  {
    std::lock_guard lock(mutex_);
    links.swap(links_);
  }
  for (auto& link : links) {
    ::write(link->wake[1], "x", 1);
    link->relay.join();
    for (int fd : {link->down, link->up}) {
      if (how == Cut::Reset) {
        // With lingering on and a time of 0, close() drops unsent data and sends RST in place of
        // FIN.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    close_fd(link->down);
    close_fd(link->up);
    close_fd(link->wake[0]);
    close_fd(link->wake[1]);
  }
  return links.size();
}

}  // namespace qz::test
