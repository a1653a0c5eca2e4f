// A job's path patterns (junit, metrics, artifacts, cache paths) compiled into one
// matcher for relative paths with "/" separators.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

inline constexpr size_t kMaxPatterns = 128;
inline constexpr size_t kMaxPatternBytes = 512;

// Immutable once built; copies share the compiled matcher and may be used from several
// threads at once.
class PatternSet {
 public:
  // The set of no patterns, which matches nothing.
  PatternSet();

  // True when at least one pattern matches the whole of `rel_path`.
  bool matches(std::string_view rel_path) const;
  bool empty() const;

  struct Compiled;

 private:
  friend PatternSet build_pattern_set(const std::vector<std::string>& patterns);
  std::shared_ptr<const Compiled> compiled_;
};

// Compiles the patterns (glob_regex.hpp has the dialect) into one set. Throws Error:
// "Too many patterns" for more than 128 (before any pattern is looked at), "Pattern too
// long" for one of more than 512 bytes, "error parsing glob '{}': {}" for one that does
// not compile, and "error building glob set: {}" when the joined set is too large to compile.
PatternSet build_pattern_set(const std::vector<std::string>& patterns);

}  // namespace qz
