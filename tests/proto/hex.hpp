// Bytes written as hexadecimal pairs ("0a 01 ff"), for byte-exact wire tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qz::test {

// Collects digits in pairs through `high`, which is -1 between pairs. Spaces are skipped wherever
// they stand, even inside a pair, and uppercase digits throw.
inline std::string hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c == ' ')
      continue;
    else
      throw std::invalid_argument("bad hex text");
    if (high < 0) {
      high = v;
    } else {
      // "ff" gives 15 * 16 + 15 = 255, stored as one byte.
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex text");
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes above 0x7f from becoming negative indexes into `digits`.
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace qz::test
