#include "runner/job/memory_limit.hpp"

#include <string>

#include "common/error.hpp"

namespace qz {

namespace {

// An unsigned 32-bit decimal, read left to right: the first byte that is not a digit, or
// the first digit that takes the number past 2^32 - 1, decides the error.
uint32_t parse_u32(std::string_view text) {
  if (text.empty()) throw Error("cannot parse integer from empty string");
  if (text.front() == '+') {
    if (text.size() == 1) throw Error("invalid digit found in string");
    text.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
    value = value * 10 + uint64_t(c - '0');
    if (value > UINT32_MAX) throw Error("number too large to fit in target type");
  }
  return uint32_t(value);
}

}  // namespace

uint64_t parse_memory_mb(std::string_view text) {
  if (text.empty()) return 0;
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  std::string_view number = upper;
  uint64_t factor = 1;
  if (number.ends_with("GB")) {
    number.remove_suffix(2);
    factor = 1024;
  } else if (number.ends_with("MB")) {
    number.remove_suffix(2);
  }
  return uint64_t(parse_u32(number)) * factor;
}

}  // namespace qz
