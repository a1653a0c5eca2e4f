// A job folder with its workspace for the tests of the workspace readers.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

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

}  // namespace qz::test
