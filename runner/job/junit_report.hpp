// Reading the JUnit XML reports a job's steps left in its workspace: test counts and the
// names of failing test cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

inline constexpr uint64_t kMaxJunitBytes = 67108864;  // all report files of one job
inline constexpr size_t kMaxFailingNames = 256;
inline constexpr size_t kMaxCaseNameChars = 200;  // Unicode scalar values

struct JunitCounts {
  uint32_t total = 0;
  uint32_t failed = 0;
  uint32_t skipped = 0;
  friend bool operator==(const JunitCounts&, const JunitCounts&) = default;
};

// Reads every regular workspace file matching `patterns`, in walk order, and returns the
// test counts of all of them. Names of failing cases are appended to `failing_names`
// while it holds fewer than 256. Throws Error: a pattern error, the walker's message,
// "Report outside workspace", "JUnit report too large" (more than 64 MiB in all, checked
// from the listed sizes before a file is opened), the XML reader's message, the file
// system's message, or "No JUnit test cases found". Names appended before a failure stay.
// Blocking.
JunitCounts read_junit_reports(const std::filesystem::path& workspace,
                               const std::vector<std::string>& patterns,
                               std::vector<std::string>& failing_names);

// Adds the test cases of one XML document to `counts` (its case numbers continue from
// `counts.total`) and appends failing names as above. Throws Error with the XML reader's
// message ("{reason} at line {} column {}") for a document that is not well formed.
void read_junit_document(std::string_view xml, JunitCounts& counts,
                         std::vector<std::string>& failing_names);

}  // namespace qz
