/*
 * Converts chunk ids between 32 raw bytes and hexadecimal text. Formatting writes two lower-case
 * digits per byte; parsing trims Unicode white space, insists on the exact length, then decodes
 * digit pairs in the same order. Trimming works on whole UTF-8 scalars, since several white space
 * characters take more than one byte.
 */
#include "store/object_id.hpp"

#include "common/utf8.hpp"
#include "store/core_error.hpp"

namespace qz::store {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex_of(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0x3f gives '3', then 'f'.
    out.push_back(kHexDigits[data[i] >> 4]);
    out.push_back(kHexDigits[data[i] & 0xf]);
  }
  return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading: advance while the next scalar is white space.
  size_t start = 0;
  while (start < text.size()) {
    size_t pos = start;
    auto c = next_scalar(text, pos);
    // Text that is not UTF-8 also stops here and stays in the result.
    if (!c || !is_white_space(*c)) break;
    start = pos;
  }
  // Trailing: scan forward, remembering where the last non-space scalar ended.
  size_t end = start, pos = start;
  while (pos < text.size()) {
    auto c = next_scalar(text, pos);
    if (!c) {  // not UTF-8: keep the rest as it is, the hex check refuses it
      end = text.size();
      break;
    }
    // White space between other characters is kept, because a later non-space moves the end past
    // it; "ab cd " yields "ab cd".
    if (!is_white_space(*c)) end = pos;
  }
  return text.substr(start, end - start);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ObjectId::to_hex() const { return hex_of(bytes.data(), bytes.size()); }
std::string ObjectId::short_hex() const { return hex_of(bytes.data(), 6); }
std::string ObjectId::debug() const { return "ObjectId(" + to_hex() + ")"; }

ObjectId parse_object_id(std::string_view text) {
  std::string_view hex = trim_white_space(text);
  ObjectId id;
  // Ensures 64 characters, so the indexing below stays in range.
  if (hex.size() != id.bytes.size() * 2) throw CoreError::invalid_hash_hex(std::string(text));
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    // Tested before the digits are combined, since -1 marks a non-digit. The pair "a7" gives 10 <<
    // 4 | 7 = 167.
    if (hi < 0 || lo < 0) throw CoreError::invalid_hash_hex(std::string(text));
    id.bytes[i] = uint8_t(hi << 4 | lo);
  }
  return id;
}

}  // namespace qz::store
