// Feeds arbitrary pattern lists and a candidate to the glob compiler and the pattern set.
// Input: lines; every line but the last is a pattern, the last is the candidate. A list
// may be refused only with one of the builder's messages; a built set must agree with
// matching its patterns one at a time.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "runner/job/glob_regex.hpp"
#include "runner/job/pattern_set.hpp"

using namespace qz;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = input.find('\n', start);
    lines.emplace_back(input.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string candidate = lines.back();
  lines.pop_back();
  PatternSet set;
  try {
    set = build_pattern_set(lines);
  } catch (const Error& e) {
    std::string_view m = e.message();
    if (m != "Too many patterns" && m != "Pattern too long" &&
        !starts_with(m, "error parsing glob '") && !starts_with(m, "error building glob set: "))
      std::abort();
    return 0;
  }
  if (set.empty() != lines.empty()) std::abort();
  bool any = false;
  for (const auto& pattern : lines) {
    RE2 single(glob_to_regex(pattern), glob_regex_options());
    if (!single.ok()) std::abort();  // the translation must always be a valid expression
    any = any || RE2::FullMatch(candidate, single);
  }
  if (set.matches(candidate) != any) std::abort();
  // A pattern with no special character matches exactly itself.
  if (lines.size() == 1 && is_valid_utf8(lines[0]) &&
      lines[0].find_first_of("*?[]{}\\") == std::string::npos) {
    std::string path = lines[0];
    if (!set.matches(path)) std::abort();
    if (set.matches(path + "x")) std::abort();
  }
  return 0;
}
