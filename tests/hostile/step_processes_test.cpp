// Steps whose processes misbehave: hundreds of background processes, pipes closed early,
// processes that leave the step's process group. Each job ends as a job should, and the
// test then looks for the step's processes on the whole machine.
#include "tests/hostile/hostile_fixture.hpp"

#include <iterator>
#include <set>
#include <sstream>

namespace qz::test {
namespace {

using StepProcesses = HostileWorkspace;

// 500 background processes that hold the step's pipes: the step's main process exits at
// once, which ends the whole group, so the pipes reach their ends and the job passes.
TEST_F(StepProcesses, FiveHundredBackgroundProcessesEndWithTheStep) {
  const std::string forked = sh_quoted(marks / "forked");
  // Each background process is still alive when the step's main process exits.
  json job = one_step_job(
      "i=0\n"
      "while [ $i -lt 500 ]; do sleep 60 & echo $! >> " +
      forked +
      "; i=$((i + 1)); done\n"
      "for pid in $(cat " +
      forked +
      "); do kill -0 $pid; done\n"
      "echo forked\n");
  auto results = run_jobs({{"lease-fork", job}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome(), "passed") << log_of("lease-fork");
  EXPECT_TRUE(
      log_ends_with("lease-fork", "\n▶ Step 1 · Hostile \nforked\nStep 1 · # ms · exit code: 0\n"))
      << log_of("lease-fork");
  std::istringstream pids(slurp_file(marks / "forked"));
  std::set<int> distinct{std::istream_iterator<int>(pids), std::istream_iterator<int>()};
  EXPECT_EQ(distinct.size(), 500u);
  wait_for_no_marked_process();
}

// Closing both pipes early ends the output but not the step: the runner still waits for
// the process's exit and its exit code decides. What a step writes to a pipe it still
// holds is logged.
TEST_F(StepProcesses, AStepThatClosesItsPipesEarlyRunsToItsExit) {
  struct Case {
    std::string lease;
    std::string script;
    std::string tail;
    std::string outcome;
  };
  const fs::path after = marks / "after";
  const Case cases[] = {
      {"closes-both", "echo before\nexec >&- 2>&-\nsleep 1\ntouch " + sh_quoted(after) + "\n",
       "\n▶ Step 1 · Hostile \nbefore\nStep 1 · # ms · exit code: 0\n", "passed"},
      {"closes-stdout", "exec >&-\necho on-stderr >&2\nsleep 1\nexit 3\n",
       "\n▶ Step 1 · Hostile \non-stderr\nStep 1 · # ms · exit code: 3\n✗ Step 1 failed\n",
       "failed"},
  };
  std::vector<std::pair<std::string, json>> jobs;
  for (const auto& c : cases) jobs.push_back({c.lease, one_step_job(c.script)});
  auto results = run_jobs(jobs);
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].lease);
    EXPECT_EQ(results[i].outcome(), cases[i].outcome);
    EXPECT_TRUE(log_ends_with(cases[i].lease, cases[i].tail)) << log_of(cases[i].lease);
    // The footer comes after the second's sleep, not when the pipes closed.
    EXPECT_GE(first_footer_ms(cases[i].lease), 1000) << log_of(cases[i].lease);
  }
  EXPECT_TRUE(fs::exists(after)) << "the step ran on after closing its pipes";
  wait_for_no_marked_process();
}

}  // namespace
}  // namespace qz::test
