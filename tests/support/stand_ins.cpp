/*
 * Puts a folder of recording programs at the front of PATH and reads back what they wrote. Each
 * call has a numbered folder under `bin/calls`, counting from 1, with the files `program`, `args`,
 * `env` and `cwd`. PATH belongs to the whole process, so the change also reaches programs started
 * from it until the destructor restores it.
 */
#include "tests/support/stand_ins.hpp"
#include "tests/support/file_text.hpp"

#include <cstdlib>
#include <thread>

namespace qz::test {

namespace fs = std::filesystem;

namespace {

// Each NUL ends a part, so empty arguments survive and a final NUL adds nothing: "a\0\0b\0" gives
// "a", "" and "b".
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A call is complete once its last record, the working folder, has been written.
bool complete(const fs::path& call) {
  std::error_code ec;
  // On failure file_size returns the largest value, which is above 0, so the error code must be
  // checked too.
  return fs::file_size(call / "cwd", ec) > 0 && !ec;
}

}  // namespace

StandIns::StandIns() : bin_(dir_.path() / "bin") {
  fs::create_directories(bin_);
  for (const char* name : {"powershell.exe", "docker", "vm-launcher", "record.sh"}) {
    fs::copy_file(fs::path(QZ_STAND_INS_DIR) / name, bin_ / name);
  }
  // An unset PATH leaves `saved_path_` empty, which tells the destructor to unset it again instead
  // of setting an empty one.
  if (const char* path = std::getenv("PATH")) saved_path_ = path;
  std::string path = bin_.string() + ":" + saved_path_.value_or("/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
}

StandIns::~StandIns() {
  if (saved_path_) {
    ::setenv("PATH", saved_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::vector<StandInCall> StandIns::calls() const {
  std::vector<StandInCall> calls;
  for (size_t n = 1;; ++n) {
    fs::path call = bin_ / "calls" / std::to_string(n);
    // The first missing number ends the list.
    if (!fs::exists(call)) break;
    StandInCall c;
    c.program = test::file_text(call / "program");
    c.args = split_nul(test::file_text(call / "args"));
    for (const auto& entry : split_nul(test::file_text(call / "env"))) {
      size_t eq = entry.find('=');
      c.env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    std::string cwd = test::file_text(call / "cwd");
    if (!cwd.empty() && cwd.back() == '\n') cwd.pop_back();
    c.cwd = cwd;
    calls.push_back(std::move(c));
  }
  return calls;
}

bool StandIns::wait_for_calls(size_t count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Counts afresh from call 1 and stops at the first incomplete one: with 1 and 3 complete but 2
    // not, `done` is 1. The count is checked before the deadline, so even a zero limit gets one
    // look.
    size_t done = 0;
    while (complete(bin_ / "calls" / std::to_string(done + 1))) ++done;
    if (done >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qz::test
