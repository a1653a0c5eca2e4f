/*
 * Exercises the path from metrics files to one map of numbers: the rule for names, the parsing of
 * a single JSON document, then read_metrics_files, which finds files by pattern in a workspace and
 * merges what they hold. Failures are compared by message, because callers see different texts for
 * bad JSON, bad or repeated names, too much data and nothing found. The file tests build real
 * folders through WorkspaceFixture, and the last one also watches which files get opened.
 */
#include "runner/job/metrics_report.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "tests/runner/job/workspace_fixture.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using Metrics = std::map<std::string, double>;

// Turns the outcome into a string, so a test can compare success and failure in the same way: the
// Error's message, or "(read)" when nothing was thrown. Any other exception type passes through
// and fails the test.
std::string metrics_error(const fs::path& workspace, const std::vector<std::string>& patterns) {
  try {
    read_metrics_files(workspace, patterns);
  } catch (const Error& e) {
    return e.message();
  }
  return "(read)";
}

TEST(MetricName, Rules) {
  EXPECT_TRUE(is_valid_metric_name("a"));
  EXPECT_TRUE(is_valid_metric_name("build.time_s-p95"));
  EXPECT_TRUE(is_valid_metric_name("..."));
  EXPECT_TRUE(is_valid_metric_name(std::string(100, 'x')));
  // The length argument in "a\0b" matters: without it the string would end at the zero byte and
  // become "a", which is a valid name.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string(101, 'x'),
                          std::string("a b"), std::string("a/b"), std::string("\xC3\xA9"),
                          std::string("a\0b", 3), std::string("a:b")}) {
    EXPECT_FALSE(is_valid_metric_name(bad)) << bad;
  }
}

TEST(MetricsDocument, ObjectOfNumbersOnly) {
  // 18446744073709551615 is 2^64 - 1, which a double cannot hold exactly; both sides round to the
  // same value, so the comparison is still exact.
  EXPECT_EQ(parse_metrics_document(R"({"b": 2, "a": -1.5e3, "c": 18446744073709551615})"),
            (Metrics{{"a", -1500}, {"b", 2}, {"c", 18446744073709551615.0}}));
  // Within one document the last value of a repeated key wins, and this is not an error.
  EXPECT_EQ(parse_metrics_document(R"({"x": 1, "x": 2})"), (Metrics{{"x", 2}}));
  EXPECT_EQ(parse_metrics_document(" {} "), Metrics{});
  // A null message marks input whose error text comes from the JSON reader; for those only the
  // position and the missing library prefix are checked.
  const std::pair<const char*, const char*> bad[] = {
      {"[1]", "invalid type: an array, expected an object of numbers"},
      {"3", "invalid type: a number, expected an object of numbers"},
      {R"({"a": "1"})", "invalid type: a string for \"a\", expected a number"},
      {R"({"a": null})", "invalid type: null for \"a\", expected a number"},
      {R"({"a": true})", "invalid type: a boolean for \"a\", expected a number"},
      {R"({"a": [1]})", "invalid type: an array for \"a\", expected a number"},
      {R"({"a": {}})", "invalid type: an object for \"a\", expected a number"},
      {R"({"a": 1} x)", nullptr},
      {R"({"a": 1e400})", "number overflow parsing '1e400'"},
      {R"({"a": NaN})", nullptr},
      {"", nullptr},
  };
  for (const auto& [json, message] : bad) {
    try {
      parse_metrics_document(json);
      ADD_FAILURE() << "parsed " << json;
    } catch (const Error& e) {
      if (message) {
        EXPECT_EQ(e.message(), message) << json;
      } else {
        // The reader's own syntax messages say where the fault is.
        EXPECT_NE(e.message().find("at line 1, column"), std::string::npos) << e.message();
        EXPECT_EQ(e.message().find("[json.exception"), std::string::npos) << e.message();
      }
    }
  }
}

TEST(MetricsFiles, EmptyPatternListReadsNothing) {
  // The folder does not exist, so this passes only if an empty list returns without an error about
  // the workspace. It gives an empty map, unlike patterns that match nothing, which raise "No
  // metrics found".
  EXPECT_EQ(read_metrics_files("/nonexistent/workspace", {}), Metrics{});
}

TEST(MetricsFiles, ReadsMatchingFilesIntoOneMap) {
  test::WorkspaceFixture ws;
  ws.write("metrics.json", R"({"size": 10, "time": 1.5})");
  ws.write("sub/dir/bench.metrics.json", R"({"bench.ops": 1e6})");
  ws.write("sub/other.json", R"({"ignored": 1})");
  EXPECT_EQ(read_metrics_files(ws.workspace(), {"metrics.json", "**/*.metrics.json"}),
            (Metrics{{"size", 10}, {"time", 1.5}, {"bench.ops", 1e6}}));
}

TEST(MetricsFiles, EntriesThatAreRefused) {
  // Each call makes its own workspace, so the files of one case cannot add names or duplicates to
  // the next.
  auto with_files = [](std::vector<std::pair<const char*, std::string>> files) {
    test::WorkspaceFixture ws;
    for (const auto& [rel, text] : files) ws.write(rel, text);
    return metrics_error(ws.workspace(), {"**/*.json"});
  };
  // The closing brace is left off so that a case can either end the object at 64 names or append a
  // 65th.
  std::string sixty_four = "{";
  for (int i = 0; i < 64; ++i) sixty_four += (i ? "," : "") + ("\"m" + std::to_string(i) + "\":1");
  EXPECT_EQ(with_files({{"a.json", sixty_four + "}"}}), "(read)");
  // The limit of 64 names holds for all files together: 64 in a.json plus 1 in d/b.json is
  // refused, just like 65 in one file.
  EXPECT_EQ(with_files({{"a.json", sixty_four + "}"}, {"d/b.json", R"({"extra": 1})"}}),
            "Duplicate or invalid metric");
  EXPECT_EQ(with_files({{"a.json", sixty_four + R"(,"extra":1})"}}), "Duplicate or invalid metric");
  EXPECT_EQ(with_files({{"a.json", "{\"" + std::string(101, 'n') + "\": 1}"}}),
            "Duplicate or invalid metric");
  EXPECT_EQ(with_files({{"a.json", R"({"a b": 1})"}}), "Duplicate or invalid metric");
  EXPECT_EQ(with_files({{"a.json", R"({"..": 1})"}}), "Duplicate or invalid metric");
  EXPECT_EQ(with_files({{"a.json", R"({"": 1})"}}), "Duplicate or invalid metric");
  EXPECT_EQ(with_files({{"a.json", R"({"x": 1})"}, {"d/b.json", R"({"x": 1})"}}),
            "Duplicate or invalid metric");
  // The repeated key is already merged when the document is parsed, so only a name shared by two
  // files counts as a duplicate.
  EXPECT_EQ(with_files({{"a.json", R"({"x": 1, "x": 1})"}}), "(read)");
  EXPECT_EQ(with_files({{"a.json", "[]"}}),
            "invalid type: an array, expected an object of numbers");
  EXPECT_EQ(with_files({{"a.json", R"({"x": null})"}}),
            "invalid type: null for \"x\", expected a number");
  // The file matches but adds no name, which ends in the same message as no matching file at all.
  EXPECT_EQ(with_files({{"a.json", "{}"}}), "No metrics found");
  EXPECT_EQ(with_files({{"a.txt", R"({"x": 1})"}}), "No metrics found");
}

TEST(MetricsFiles, SizeLimitAndLocation) {
  // Padding with white space keeps the files valid JSON of a chosen size.
  auto sized = [](const std::string& body, size_t size) {
    // The size must be at least body.size(), or the unsigned subtraction wraps to a huge count.
    return body + std::string(size - body.size(), ' ');
  };
  {
    test::WorkspaceFixture ws;
    // 60000 + 5536 = 65536 bytes is the largest total accepted. The limit is on the sum, so the
    // single byte of d/c.json below tips it over although each file is small.
    ws.write("a.json", sized(R"({"a": 1})", 60000));
    ws.write("d/b.json", sized(R"({"b": 2})", 5536));
    EXPECT_EQ(read_metrics_files(ws.workspace(), {"**/*.json"}), (Metrics{{"a", 1}, {"b", 2}}));
    ws.write("d/c.json", " ");
    EXPECT_EQ(metrics_error(ws.workspace(), {"**/*.json"}), "Invalid metrics file");
  }
  {
    // The size is tested before the location: a link swapped in for a listed file is
    // refused with the same message, and a linked file is never read at all.
    test::WorkspaceFixture ws;
    fs::path target = test::WorkspaceFixture::write_at(ws.outside() / "m.json", R"({"x": 1})");
    fs::create_symlink(target, ws.workspace() / "m.json");
    fs::create_directory_symlink(ws.outside(), ws.workspace() / "linked");
    // The folder's name matches "*.json" without being a file, and the readme inside matches "**"
    // but holds an empty object, so neither adds a metric.
    ws.write("folder.json/readme", "{}");
    // Created after the setup so that the writes above are not among the opens it reports.
    test::OpenWatch watch({ws.workspace(), ws.outside()});
    EXPECT_EQ(metrics_error(ws.workspace(), {"**/*.json", "**"}), "No metrics found");
    EXPECT_EQ(watch.opened(), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace qz
