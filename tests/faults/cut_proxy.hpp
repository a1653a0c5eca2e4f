// A TCP relay on 127.0.0.1 between the runner and a server, for faults of the connection
// itself: cut() drops every connection it relays at once, as a server that vanishes or a
// broken network would, while the server behind it lives on and new connections are
// relayed again. The upstream port can be changed, so a runner that reconnects reaches
// another server at the same address.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace qz::test {

class CutProxy {
 public:
  enum class Cut {
    Close,  // an orderly end of both streams (FIN)
    Reset,  // an abortive close (RST), as after a crash with data unread
  };

  explicit CutProxy(int upstream_port);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  int port() const { return port_; }
  void set_upstream(int port) { upstream_ = port; }
  // Drops every connection relayed now; returns how many there were.
  size_t cut(Cut how);

 private:
  struct Link {
    int down = -1;
    int up = -1;
    int wake[2] = {-1, -1};  // a pipe that ends the relay thread
    std::thread relay;
  };
  void accept_loop();
  static void relay(Link& link);

  std::atomic<int> upstream_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace qz::test
