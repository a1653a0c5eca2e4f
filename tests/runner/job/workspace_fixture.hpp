// A job folder with its workspace for the tests of the workspace readers.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/run_process.hpp"

namespace qz::test {

class WorkspaceFixture {
 public:
  WorkspaceFixture() { std::filesystem::create_directories(workspace()); }

  std::filesystem::path workspace() const { return dir_ / "source"; }
  // A place beside the workspace, outside it.
  std::filesystem::path outside() const { return dir_ / "outside"; }

  // Writes `text` at `rel` below the workspace, creating folders.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view text) const {
    return write_at(workspace() / rel, text);
  }
  static std::filesystem::path write_at(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  TempDir dir_;
};

// Records which files (not folders) directly inside the watched folders are opened while
// it exists, through any path: a way to show that a file was never opened at all.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<std::filesystem::path>& folders)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("inotify_init1");
    for (const auto& folder : folders) {
      if (::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS) < 0) {
        throw std::runtime_error("inotify_add_watch " + folder.string());
      }
    }
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The names opened or read since the last call.
  std::set<std::string> opened() {
    std::set<std::string> names;
    alignas(inotify_event) char buffer[16384];
    while (true) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        if (!(event->mask & IN_ISDIR) && event->len > 0) names.insert(event->name);
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

}  // namespace qz::test
