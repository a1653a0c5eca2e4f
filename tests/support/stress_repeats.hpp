// How many times a stress case repeats what it stresses: QZ_STRESS_REPEATS when it is set
// (at least 1), else the case's own default.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>

namespace qz::test {

inline size_t stress_repeats(size_t fallback) {
  const char* text = std::getenv("QZ_STRESS_REPEATS");
  if (!text || !*text) return fallback;
  return std::max<size_t>(1, std::stoul(text));
}

}  // namespace qz::test
