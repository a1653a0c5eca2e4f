// Stand-ins for the outside programs a build step runs ("powershell.exe", "docker" and a
// VM launcher), put first on PATH for one test. Each records how it was started; the
// test reads the calls back in the order they were made.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_process.hpp"

namespace qz::test {

struct StandInCall {
  std::string program;  // the file name the stand-in was started as
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::filesystem::path cwd;
};

class StandIns {
 public:
  // Copies the stand-ins into a fresh folder and puts it first on PATH.
  StandIns();
  // Puts PATH back as it was.
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  const std::filesystem::path& bin() const { return bin_; }
  // The VM launcher's path.
  std::filesystem::path launcher() const { return bin_ / "vm-launcher"; }
  // Every call recorded so far, in order.
  std::vector<StandInCall> calls() const;
  // Waits until at least `count` calls are recorded, at most `limit`; for calls made on
  // threads the test cannot await.
  bool wait_for_calls(size_t count, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::optional<std::string> saved_path_;
};

}  // namespace qz::test
