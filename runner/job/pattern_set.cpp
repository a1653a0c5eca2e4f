/*
 * Turns globs into regexes and compiles them into one RE2 set, so that a single search tests a
 * path against all of them. build_pattern_set fills a Compiled that it alone holds, then shares it
 * as const. After that, matches changes nothing in it but the fallback matchers, which are built
 * once, on first need.
 */
#include "runner/job/pattern_set.hpp"

#include <mutex>

#include <fmt/format.h>
#include <re2/set.h>

#include "common/error.hpp"
#include "runner/job/glob_regex.hpp"

namespace qz {

struct PatternSet::Compiled {
  explicit Compiled(const RE2::Options& options) : set(options, RE2::ANCHOR_BOTH) {}

  RE2::Set set;
  // Kept beside the set because the fallback compiles each pattern again on its own.
  std::vector<std::string> regexes;

  // The set's DFA can run out of memory on a hostile mix of patterns; the patterns are
  // then tried one by one, which falls back to a slower matcher instead of failing.
  mutable std::once_flag singles_once;
  // Filled inside call_once and read only after it, so threads sharing the matcher need no further
  // lock.
  mutable std::vector<std::unique_ptr<RE2>> singles;

  bool match_one_by_one(std::string_view text) const {
    std::call_once(singles_once, [&] {
      for (const auto& regex : regexes) {
        singles.push_back(std::make_unique<RE2>(regex, glob_regex_options()));
      }
    });
    for (const auto& single : singles) {
      if (RE2::FullMatch(text, *single)) return true;
    }
    return false;
  }
};

PatternSet::PatternSet() = default;

bool PatternSet::empty() const { return !compiled_; }

bool PatternSet::matches(std::string_view rel_path) const {
  if (!compiled_) return false;
  RE2::Set::ErrorInfo info{};
  // False means either no match or a failed search; without the look at info.kind, running out of
  // memory would pass for no match.
  if (compiled_->set.Match(rel_path, nullptr, &info)) return true;
  if (info.kind == RE2::Set::kOutOfMemory) return compiled_->match_one_by_one(rel_path);
  return false;
}

PatternSet build_pattern_set(const std::vector<std::string>& patterns) {
  if (patterns.size() > kMaxPatterns) throw Error("Too many patterns");
  PatternSet result;
  if (patterns.empty()) return result;
  auto compiled = std::make_shared<PatternSet::Compiled>(glob_regex_options());
  for (const auto& pattern : patterns) {
    if (pattern.size() > kMaxPatternBytes) throw Error("Pattern too long");
    std::string regex = glob_to_regex(pattern);
    std::string error;
    if (compiled->set.Add(regex, &error) < 0) {
      throw Error(fmt::format("error parsing glob '{}': {}", pattern, error));
    }
    compiled->regexes.push_back(std::move(regex));
  }
  // RE2 wants Compile after the last Add and before the first Match.
  if (!compiled->set.Compile())
    throw Error("error building glob set: the patterns are too large to compile together");
  result.compiled_ = std::move(compiled);
  return result;
}

}  // namespace qz
