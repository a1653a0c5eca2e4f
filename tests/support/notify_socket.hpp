// A service manager's notify socket for tests: a datagram socket bound to a path, whose
// messages the test reads one by one.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace qz::test {

class NotifySocket {
 public:
  // Binds the socket at `path`.
  explicit NotifySocket(std::filesystem::path path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The next message, or nothing when none arrives within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace qz::test
