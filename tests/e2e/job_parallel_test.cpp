// Jobs of one repository at the same time and one after the other: each has its own job
// folder, both check out correctly through the one store, and a later job finds every
// chunk stored.
#include <fstream>
#include <regex>
#include <set>

#include "tests/e2e/job_fixture.hpp"

namespace qz::test {
namespace {

using JobsOfOneRepository = JobRoadTest;

// This needs a runner that takes two jobs at once: if it ran them in turn, the first would wait
// for a mark that the second has not started to write, and fail.
TEST_F(JobsOfOneRepository, TwoJobsRunAtOnceEachInItsOwnFolder) {
  // Each job's step waits until the other's has started, so both pass only together.
  auto meeting_job = [&](const std::string& me, const std::string& other) {
    // The marks lie outside the job folders, where each step can see the other's: job a writes
    // a.pwd and waits for b.pwd, job b the reverse. The wait ends after 3000 rounds of 10 ms,
    // about 30 seconds, with exit code 9, so a partner that never comes fails the job instead of
    // hanging it.
    fs::path mine = marks / (me + ".pwd"), theirs = marks / (other + ".pwd");
    return job_of({step("Meet",
                        "cmp -s src/greeting.txt docs/greeting-copy.txt\n"
                        "pwd > '" +
                            mine.string() +
                            "'\n"
                            "i=0\n"
                            "while [ ! -e '" +
                            theirs.string() +
                            "' ]; do\n"
                            "  i=$((i + 1)); [ $i -lt 3000 ] || exit 9\n"
                            "  sleep 0.01\n"
                            "done\n"
                            "echo met\n")});
  };
  session.dispatch_at_start(make_dispatch("lease-a", meeting_job("a", "b"), "job-a"));
  session.dispatch_at_start(make_dispatch("lease-b", meeting_job("b", "a"), "job-b"));
  start_runner();
  // An ASSERT inside start_runner() only leaves that function, so the test has to stop itself here
  // or it would wait for results of a runner that never started.
  ASSERT_FALSE(HasFatalFailure());
  std::set<std::string> workspaces;
  for (const std::string name : {"a", "b"}) {
    SCOPED_TRACE(name);
    std::string lease = "lease-" + name;
    auto result = wait_for_result(lease);
    EXPECT_EQ(result.outcome(), "passed");
    // The two checkouts may share out the chunks between them; each counts its own.
    EXPECT_LE(result.bytes_received(), repository->distinct_size);
    EXPECT_EQ(result.bytes_received() + result.bytes_reused(), repository->total_size);
    // How the chunks split depends on timing, so the expected log line is built from the result's
    // own figures, which ties the two together.
    EXPECT_EQ(log_of(lease), "\n▶ job-" + name + " · main @ 4f2a9c1\n" + "Checkout · " +
                                 std::to_string(result.bytes_received()) + " bytes received · " +
                                 std::to_string(result.bytes_reused()) +
                                 " reused\n"
                                 "Restored 32 bytes from cache and dependencies\n"
                                 "\n▶ Step 1 · Meet \n"
                                 "met\n"
                                 "Step 1 · # ms · exit code: 0\n");
    std::ifstream in(marks / (name + ".pwd"));
    std::string pwd;
    std::getline(in, pwd);
    static const std::regex workspace(".*/home/job-[A-Za-z0-9]{6}/source");
    EXPECT_TRUE(std::regex_match(pwd, workspace)) << pwd;
    // From home/job-XXXXXX/source two steps up lead to the home.
    EXPECT_EQ(fs::path(pwd).parent_path().parent_path(), home);
    workspaces.insert(pwd);
  }
  // Equal paths would fall together in the set and leave one entry.
  EXPECT_EQ(workspaces.size(), 2u);
}

TEST_F(JobsOfOneRepository, LaterJobFindsEveryChunkStored) {
  // Both jobs run these checks, so the second also shows that files built from stored chunks alone
  // keep their content, the executable bit and the empty file.
  json job = job_of({step("Check",
                          "cmp -s src/greeting.txt docs/greeting-copy.txt\n"
                          "test -x scripts/report.sh\n"
                          "test ! -s empty.txt\n")},
                    {{"artifacts", {"nothing/**"}}});
  auto results =
      run_in_turn({make_dispatch("lease-first", job), make_dispatch("lease-second", job)});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].outcome(), "passed");
  EXPECT_EQ(results[1].outcome(), "passed");
  EXPECT_EQ(results[0].bytes_received(), repository->distinct_size);
  EXPECT_EQ(results[1].bytes_received(), 0u);
  EXPECT_EQ(results[1].bytes_reused(), repository->total_size);
  EXPECT_EQ(
      log_messages("lease-second").at(1),
      "Checkout · 0 bytes received · " + std::to_string(repository->total_size) + " reused\n");
  EXPECT_EQ(server.calls("Chunks"), 1u) << "nothing is asked for when nothing is missing";
  EXPECT_EQ(server.calls("Upload"), 0u) << "no call when the patterns match no file";
}

}  // namespace
}  // namespace qz::test
