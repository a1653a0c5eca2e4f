// A step process that calls setsid() leaves the step's process group, and ending the group
// (which is how a step's processes end on this system) does not reach it. These tests pin
// down what then happens to the job, and that such a process is the one thing a job can
// leave running. Teardown kills it.
#include <signal.h>

#include "tests/hostile/hostile_fixture.hpp"

namespace qz::test {
namespace {

using StepEscape = HostileWorkspace;

bool alive(int pid) {
  std::string stat = HostileWorkspace::slurp_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Holding the step's pipes, the escaped process keeps the output open after the step's
// main process has exited, so the step never finishes: only the job's time-out ends it,
// and it ends the job with "Job timed out". Without the pipes the step ends with its main
// process and the job passes. Either way the escaped process runs on after the job and
// its folder are gone.
TEST_F(StepEscape, ASetsidProcessOutlivesTheJobAndHoldingThePipesCostsTheTimeOut) {
  struct Case {
    std::string lease;
    std::string redirect;  // of the escaping process
    std::string tail;
    std::string outcome;
  };
  const Case cases[] = {
      {"holds-pipes", "", "\n▶ Step 1 · Hostile \nescaped\n✗ Job timed out\n", "failed"},
      {"detached", " </dev/null >/dev/null 2>&1",
       "\n▶ Step 1 · Hostile \nescaped\nStep 1 · # ms · exit code: 0\n", "passed"},
  };
  std::vector<std::pair<std::string, json>> jobs;
  for (const auto& c : cases) {
    // The process writes its id once it has its own session; the step waits for that, so
    // that its own exit does not end the process before it has escaped.
    const std::string pid_file = sh_quoted(marks / (c.lease + ".pid"));
    jobs.push_back({c.lease, one_step_job("setsid sh -c 'echo $$ > \"$0\"; exec sleep 60' " +
                                              pid_file + c.redirect + " &\n" + "while [ ! -s " +
                                              pid_file + " ]; do sleep 0.01; done\necho escaped\n",
                                          {{"timeout_seconds", 2}})});
  }
  auto results = run_jobs(jobs);
  ASSERT_EQ(results.size(), std::size(cases));
  EXPECT_TRUE(job_folders().empty());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.lease);
    EXPECT_EQ(results[i].outcome(), c.outcome);
    EXPECT_TRUE(log_ends_with(c.lease, c.tail)) << log_of(c.lease);
    int pid = std::stoi("0" + slurp_file(marks / (c.lease + ".pid")));
    ASSERT_GT(pid, 0);
    // The limit of ending a process group: should this start to fail, the platform layer
    // now ends such processes too, and the note on what it cannot end must change.
    EXPECT_TRUE(alive(pid)) << "the setsid process ended with its job";
    auto marked = marked_processes();
    EXPECT_NE(std::find(marked.begin(), marked.end(), pid), marked.end());
    ::kill(pid, SIGKILL);
  }
  // Nothing else of the jobs runs.
  wait_for_no_marked_process();
}

}  // namespace
}  // namespace qz::test
