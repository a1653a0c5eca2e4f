// The job road fixture for steps that misbehave. Every process a step starts carries a
// mark of this test in its environment (the step input QZ_INPUT_HOSTILE_MARK), so the
// test can find on the whole machine whatever a job left running, also processes that
// left the step's process group. Teardown kills every marked process before the rest of
// the fixture's checks run, so no test leaks one.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/job_fixture.hpp"

namespace qz::test {

class HostileWorkspace : public JobRoadTest {
 public:
  HostileWorkspace();
  void TearDown() override;

  // A step of `script` (stopping at its first failing command) that carries the mark.
  json marked_step(const std::string& name, const std::string& script) const;
  // A job of one marked step of `script`, with `extra` keys added.
  json one_step_job(const std::string& script, json extra = json::object()) const;

  // Runs the jobs one after the other on a runner started here; their results in order.
  std::vector<pb::RunnerReport> run_jobs(const std::vector<std::pair<std::string, json>>& jobs);

  // Process ids of live processes (zombies excluded) that carry the mark.
  std::vector<int> marked_processes() const;
  // Waits until no process carries the mark; fails the test after `limit`.
  void wait_for_no_marked_process(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Whether the job's log ends with `tail`.
  bool log_ends_with(const std::string& lease, const std::string& tail) const;

  // The milliseconds in the job's first step footer; -1 when it logged none.
  long first_footer_ms(const std::string& lease) const;

  // A script line that writes the workspace's path to `marks/<name>`.
  std::string record_workspace(const std::string& name = "workspace") const;
  // What the step recorded there.
  fs::path recorded_workspace(const std::string& name = "workspace") const;

  // The whole content of a file; empty when it cannot be read.
  static std::string slurp_file(const fs::path& path);
  // `path` single-quoted for sh.
  static std::string sh_quoted(const fs::path& path);

  const std::string mark;
};

}  // namespace qz::test
