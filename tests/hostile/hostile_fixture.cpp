/*
 * Tags the steps of a test's jobs with a string unique to that test and finds the processes that
 * carry it by scanning /proc. The tag enters a job as a step input, is looked for in each
 * process's environment, and drives both the waiting and the kill in teardown. Other helpers
 * search a job's log or pass a workspace path from step to test through a file in `marks`.
 */
#include "tests/hostile/hostile_fixture.hpp"
#include "tests/support/file_text.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

namespace qz::test {

namespace {

// The process id keeps test binaries running side by side apart, and the counter separates
// fixtures within one process. Outside a running test `info` is null and the name part becomes
// "none".
std::string unique_mark() {
  static std::atomic<int> count{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "hostile-" + std::to_string(::getpid()) + "-" + std::to_string(count++) + "-" +
         (info ? info->name() : "none");
}

}  // namespace

HostileWorkspace::HostileWorkspace() : mark(unique_mark()) {}

void HostileWorkspace::TearDown() {
  // Whatever is still marked escaped the runner; end it before the runner's output is
  // read, since it may hold a pipe of the runner's.
  for (int round = 0; round < 50; ++round) {
    // Scans again after each round of kills, since a process may have forked between the scan and
    // its kill. With 50 rounds of 20 ms the loop gives up after about a second.
    auto left = marked_processes();
    if (left.empty()) break;
    for (int pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(marked_processes().empty()) << "a marked process survives SIGKILL";
  JobRoadTest::TearDown();
}

json HostileWorkspace::marked_step(const std::string& name, const std::string& script) const {
  json s = step(name, script);
  s["with"] = {{"hostile_mark", mark}};
  return s;
}

json HostileWorkspace::one_step_job(const std::string& script, json extra) const {
  return job_of({marked_step("Hostile", script)}, std::move(extra));
}

std::vector<pb::RunnerReport> HostileWorkspace::run_jobs(
    const std::vector<std::pair<std::string, json>>& jobs) {
  std::vector<pb::Dispatch> dispatches;
  for (const auto& [lease, job] : jobs) dispatches.push_back(make_dispatch(lease, job));
  return run_in_turn(dispatches);
}

std::vector<int> HostileWorkspace::marked_processes() const {
  const std::string needle = "QZ_INPUT_HOSTILE_MARK=" + mark;
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ = test::file_text(entry.path() / "environ");  // empty for a zombie
    size_t at = 0;
    bool marked = false;
    while (at < environ.size() && !marked) {
      size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      // Compares the whole NUL-separated entry, so a longer mark that merely begins with this one
      // does not match.
      marked = environ.compare(at, end - at, needle) == 0;
      at = end + 1;
    }
    if (marked) found.push_back(std::stoi(name));
  }
  return found;
}

void HostileWorkspace::wait_for_no_marked_process(std::chrono::milliseconds limit) {
  wait_until([&] { return marked_processes().empty(); }, "every marked process to end", limit);
}

bool HostileWorkspace::log_ends_with(const std::string& lease, const std::string& tail) const {
  std::string log = log_of(lease);
  return log.size() >= tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0;
}

long HostileWorkspace::first_footer_ms(const std::string& lease) const {
  // Joined first, so a footer spread over several messages is still found. From "Step 1 · 12 ms ·
  // exit code: 0" the result is 12.
  std::string joined;
  for (const auto& text : log_messages(lease)) joined += text;
  static const std::regex footer("Step [0-9]+ · ([0-9]+) ms · ");
  std::smatch found;
  if (!std::regex_search(joined, found, footer)) return -1;
  return std::stol(found[1].str());
}

std::string HostileWorkspace::slurp_file(const fs::path& path) { return test::file_text(path); }

std::string HostileWorkspace::record_workspace(const std::string& name) const {
  return "pwd > " + sh_quoted(marks / name) + "\n";
}

fs::path HostileWorkspace::recorded_workspace(const std::string& name) const {
  std::string text = test::file_text(marks / name);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Nothing is escaped, so the path must not contain a single quote.
std::string HostileWorkspace::sh_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace qz::test
