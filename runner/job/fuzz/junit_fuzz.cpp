// Feeds arbitrary bytes to the JUnit document reader and to the attribute reader. A
// document may be refused only with an Error; whatever is read keeps the counts
// consistent and the failing names bounded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "runner/job/junit_report.hpp"
#include "runner/job/xml_attribute.hpp"

using namespace qz;

namespace {

size_t scalar_count(std::string_view text) {
  size_t pos = 0, count = 0;
  while (pos < text.size()) {
    if (!next_scalar(text, pos)) std::abort();
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  JunitCounts counts;
  std::vector<std::string> names;
  try {
    read_junit_document(input, counts, names);
  } catch (const Error&) {
  }
  if (uint64_t(counts.failed) + counts.skipped > counts.total) std::abort();
  if (names.size() > kMaxFailingNames || names.size() > counts.failed) std::abort();
  for (const auto& name : names) {
    if (scalar_count(name) > kMaxCaseNameChars) std::abort();
  }

  std::string value = xml_attribute(input, "name");
  if (value.size() > input.size() * 4) std::abort();
  if (is_valid_utf8(input) && !is_valid_utf8(value)) std::abort();
  return 0;
}
