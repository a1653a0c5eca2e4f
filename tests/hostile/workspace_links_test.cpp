// Steps that leave links and FIFOs where the reports and the outputs are looked for:
// loops, links to the root folder and to a folder outside the job, FIFOs with the names
// of reports and artifacts. None of them is followed, read, waited on or uploaded, and
// removing the job folder removes the links, never what they point to.
#include <gmock/gmock.h>

#include <fstream>

#include "tests/hostile/hostile_fixture.hpp"

namespace qz::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using WorkspaceLinks = HostileWorkspace;

TEST_F(WorkspaceLinks, LinksAndFifosAreNeitherReadNorUploaded) {
  const fs::path outside = marks / "outside";
  fs::create_directories(outside);
  { std::ofstream(outside / "keep.xml") << "<testsuite><testcase name=\"outside\"/></testsuite>"; }
  const std::string out = sh_quoted(outside);
  // Every hostile entry, in the workspace's root and below the report and output folders.
  std::string hostile =
      "mkdir -p reports out\n"
      "ln -s loop.xml loop.xml\n"
      "ln -s b.xml reports/a.xml\nln -s a.xml reports/b.xml\n"
      "ln -s .. reports/up\nln -s .. out/up\n"
      "ln -s / root.xml\nln -s / reports/root\nln -s / metrics.json\n"
      "ln -s / out/root\nln -s / root\n"
      "mkfifo reports/fifo.xml fifo.json out/fifo.bin root.bin\n";
  // Links to a folder and to a report outside the job.
  hostile += "ln -s " + out + " reports/outside\n";
  hostile += "ln -s " + out + "/keep.xml reports/keep.xml\n";
  hostile += "ln -s " + out + " out/outside\n";
  const json reports = {{"junit", {"*.xml", "reports/**"}}, {"metrics", {"*.json"}}};
  const json artifacts = {{"artifacts", {"out/**", "root", "root/**", "*.bin"}}};
  json with_real = reports;
  with_real.update(artifacts);
  const std::string real_files =
      "printf '<testsuite><testcase name=\"real\"/></testsuite>' > reports/real.xml\n"
      "printf '{\"real\": 1}' > real.json\n"
      "echo real > out/real.txt\n";
  auto results = run_jobs({
      // Only hostile entries match: the readers find nothing, the upload lists nothing.
      {"junit-only-links", one_step_job(hostile, reports)},
      {"metrics-only-links", one_step_job(hostile, {{"metrics", {"*.json"}}})},
      {"artifacts-only-links", one_step_job(hostile, artifacts)},
      // Beside real files, only the real ones count.
      {"beside-real-files", one_step_job(hostile + real_files, with_real)},
  });
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].outcome(), "failed");
  EXPECT_TRUE(log_ends_with("junit-only-links", "exit code: 0\n✗ No JUnit test cases found\n"))
      << log_of("junit-only-links");
  EXPECT_EQ(results[1].outcome(), "failed");
  EXPECT_TRUE(log_ends_with("metrics-only-links", "exit code: 0\n✗ No metrics found\n"))
      << log_of("metrics-only-links");
  EXPECT_EQ(results[2].outcome(), "passed") << log_of("artifacts-only-links");

  const auto& real = results[3];
  EXPECT_EQ(real.outcome(), "passed") << log_of("beside-real-files");
  EXPECT_EQ(real.tests_total(), 1u) << "the report behind a link to outside is not read";
  std::map<std::string, double> metrics(real.metric_values().begin(), real.metric_values().end());
  EXPECT_THAT(metrics, ElementsAre(Pair("real", 1.0)));
  auto uploads = uploads_of("beside-real-files");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads.begin()->first, "out/real.txt");
  EXPECT_EQ(uploads.begin()->second.data, "real\n");
  EXPECT_EQ(server.calls("Upload"), 1u) << "only the job with a real file uploads";

  // The links went with the job folders; what they pointed to is untouched.
  EXPECT_TRUE(fs::exists(outside / "keep.xml"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  wait_for_no_marked_process();
}

}  // namespace
}  // namespace qz::test
