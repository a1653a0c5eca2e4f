// Jobs refused before their steps: a definition that does not read, a repository name
// that is not a single safe path component.
#include <span>

#include "store/chunk_hash.hpp"
#include "tests/e2e/job_fixture.hpp"

namespace qz::test {
namespace {

using JobRefused = JobRoadTest;

// For jobs that end before the checkout. A checkout that breaks off halfway has received bytes to
// report, so the last test here does not use it.
void expect_failed_with_no_figures(const pb::RunnerReport& result) {
  EXPECT_EQ(result.outcome(), "failed");
  EXPECT_EQ(result.bytes_received(), 0u);
  EXPECT_EQ(result.bytes_reused(), 0u);
  EXPECT_EQ(result.tests_total(), 0u);
  EXPECT_EQ(result.failed_tests_size(), 0);
  EXPECT_EQ(result.metric_values_size(), 0);
}

TEST_F(JobRefused, InvalidDefinitionLogsOnlyTheErrorLineAndTouchesNothing) {
  // Each definition is paired with the start of its error line, cut short where details such as
  // the column or the list of expected names follow.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"steps": []})", "✗ missing field `runs-on` at line 1 column "},
      {R"({"runs-on": [], "steps": [], "step": []})", "✗ unknown field `step`, expected "},
      {R"({"runs-on": [], "steps": [], "timeout_seconds": -1})", "✗ invalid "},
      {"not json", "✗ "},
  };
  std::vector<pb::Dispatch> jobs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    jobs.push_back(make_dispatch("refused-" + std::to_string(i), json::object()));
    // make_dispatch takes parsed JSON, so text that may not parse is put in afterwards.
    jobs.back().set_job_json(cases[i].first);
  }
  auto results = run_in_turn(jobs);
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    auto messages = log_messages(jobs[i].lease());
    ASSERT_EQ(messages.size(), 1u) << "only the error line, no header";
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(messages[0].rfind(cases[i].second, 0), 0u) << messages[0];
    // The first and last match are the same only when the position is given once, or not at all;
    // the next line rules out the second case.
    EXPECT_EQ(messages[0].find(" at line "), messages[0].rfind(" at line ")) << messages[0];
    EXPECT_NE(messages[0].find(" at line "), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].back(), '\n');
    expect_failed_with_no_figures(results[i]);
  }
  EXPECT_EQ(server.calls("Snapshot"), 0u);
  EXPECT_EQ(server.calls("Restore"), 0u);
  EXPECT_FALSE(fs::exists(home / "cache" / kRepo)) << "the store is not opened";
}

TEST_F(JobRefused, RepositoryNameThatIsNoSafeComponentFailsAfterTheHeader) {
  // Joined to the cache folder, "a/b" would nest, ".." would be the home itself, and "CON" is a
  // device name on Windows. The definition is valid here, so the header is logged before the
  // refusal.
  const std::string names[] = {"a/b", "..", "trailing.", "CON", "a\\b", ""};
  std::vector<pb::Dispatch> jobs;
  for (size_t i = 0; i < std::size(names); ++i) {
    jobs.push_back(make_dispatch("repo-" + std::to_string(i),
                                 job_of({step("Never", "touch " + (marks / "ran").string())})));
    jobs.back().set_repo(names[i]);
  }
  auto results = run_in_turn(jobs);
  ASSERT_EQ(results.size(), std::size(names));
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(log_of(jobs[i].lease()),
              "\n▶ build · main @ 4f2a9c1\n"
              "✗ Invalid repository\n");
    expect_failed_with_no_figures(results[i]);
  }
  EXPECT_EQ(server.calls("Snapshot"), 0u);
  EXPECT_FALSE(fs::exists(marks / "ran"));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(home / "cache") || fs::is_empty(home / "cache", ec))
      << "no store folder is made for a refused name";
  EXPECT_FALSE(fs::exists(home / "a")) << "nothing is made beside the cache folder";
}

TEST_F(JobRefused, CheckoutThatFailsLateStillReportsTheBytesReceived) {
  // The server leaves out the chunk of README.md; every other one arrives and is stored.
  const std::string readme = sample_files()[0].content;
  // A block's id is the hex hash of its content, and README.md is a single chunk, so hashing the
  // whole file gives the id to hold back.
  const std::string readme_id =
      store::chunk_hash(std::as_bytes(std::span(readme.data(), readme.size()))).to_hex();
  uint64_t sent = 0;
  for (const auto& [id, block] : repository->blocks)
    if (id != readme_id) sent += block.size();
  // This sets the reply before the runner starts. The call still ends with OK, so the runner has
  // to notice by itself that a chunk is missing.
  server.on("Chunks", [&](ServerCall& call) {
    while (auto request = call.read<pb::ChunksRequest>())
      for (const auto& id : request->ids())
        if (id != readme_id) call.write(repository->blocks.at(id));
    return grpc::Status::OK;
  });
  auto results = run_in_turn(
      {make_dispatch("lease-short", job_of({step("Never", "touch " + (marks / "ran").string())}))});
  ASSERT_EQ(results.size(), 1u);
  std::string log = log_of("lease-short");
  EXPECT_EQ(log.rfind("\n▶ build · main @ 4f2a9c1\n✗ ", 0), 0u) << log;
  EXPECT_EQ(log.find("Checkout"), std::string::npos) << log;
  EXPECT_EQ(log.find("Restored"), std::string::npos) << log;
  EXPECT_EQ(results[0].outcome(), "failed");
  // The chunks that arrived count though the checkout failed: the sum is every distinct block but
  // the README's.
  EXPECT_EQ(results[0].bytes_received(), sent);
  EXPECT_FALSE(fs::exists(marks / "ran"));
  EXPECT_EQ(server.calls("Restore"), 0u);
}

}  // namespace
}  // namespace qz::test
