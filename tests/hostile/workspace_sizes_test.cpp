// Steps that leave too much behind: more outputs than a job may upload, a report of
// 10 GB. The limits end the job before anything is read or uploaded.
#include "tests/hostile/hostile_fixture.hpp"

namespace qz::test {
namespace {

using WorkspaceSizes = HostileWorkspace;

TEST_F(WorkspaceSizes, LimitsEndTheJobBeforeAnythingIsReadOrUploaded) {
  struct Case {
    std::string lease;
    std::string script;
    json patterns;
    std::string error;
  };
  const Case cases[] = {
      {"outputs-50001",
       "mkdir out\ncd out\nseq 50001 | xargs touch\n",
       {{"artifacts", {"out/*"}}},
       "Too many outputs"},
      // Sparse: 10 GB long, next to nothing on the disk.
      {"junit-10g",
       "mkdir reports\ntruncate -s 10G reports/unit.xml\n",
       {{"junit", {"reports/*.xml"}}},
       "JUnit report too large"},
      {"metrics-10g",
       "truncate -s 10G metrics.json\n",
       {{"metrics", {"metrics.json"}}},
       "Invalid metrics file"},
  };
  std::vector<std::pair<std::string, json>> jobs;
  for (const auto& c : cases) jobs.push_back({c.lease, one_step_job(c.script, c.patterns)});
  auto results = run_jobs(jobs);
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].lease);
    EXPECT_EQ(results[i].outcome(), "failed");
    EXPECT_TRUE(log_ends_with(cases[i].lease, "exit code: 0\n✗ " + cases[i].error + "\n"))
        << log_of(cases[i].lease);
  }
  EXPECT_EQ(server.calls("Upload"), 0u);
  wait_for_no_marked_process();
}

}  // namespace
}  // namespace qz::test
