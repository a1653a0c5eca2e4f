/*
 * Checks, decodes, encodes and repairs UTF-8. One decoder yields scalar values and judges them
 * after assembling the bits; a second check yields only lengths, because repair must know how many
 * bytes one replacement stands for. Repair alternates two steps built on that second check: copy
 * the longest well-formed prefix, then replace one ill-formed start, until nothing is left.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace qz {

std::optional<char32_t> next_scalar(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length;
  char32_t value;
  // The smallest value that needs this many bytes; anything below is an overlong form, as with C0
  // 80, which assembles to 0 although two-byte forms start at 0x80.
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return value;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!next_scalar(text, pos)) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `pos` (1 to 4), or the negated length of its
// maximal ill-formed start (at least 1 byte).
int sequence_at(std::string_view s, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  int length;
  // Narrowing the second byte rejects overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4) before the sequence is complete. ED A0 80 therefore counts as three ill-formed
  // single bytes, not as one run of three.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    if (pos + size_t(k) >= s.size()) return -k;
    unsigned char next = byte(pos + size_t(k));
    if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return -k;
  }
  return length;
}

}  // namespace

size_t valid_utf8_prefix(std::string_view bytes) {
  size_t pos = 0;
  const size_t n = bytes.size();
  while (pos < n) {
    // Skip ASCII 32 bytes at a time (the compiler turns this into vector code), then 8.
    while (pos + 32 <= n) {
      uint64_t w[4];
      std::memcpy(w, bytes.data() + pos, 32);
      // A set top bit in any byte means non-ASCII; pos stays put, so the shorter steps below find
      // where it is.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      pos += 32;
    }
    while (pos + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos >= n) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    int length = sequence_at(bytes, pos);
    if (length < 0) return pos;
    pos += size_t(length);
  }
  return pos;
}

void append_utf8_lossy(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    size_t good = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, good));
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    out.append(kReplacement);
    // The prefix ended at an ill-formed start, so the result is negative and 1 to 3 bytes go,
    // which keeps the loop moving.
    bytes.remove_prefix(size_t(-sequence_at(bytes, 0)));
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  // Just a first guess: one ill-formed byte grows to three.
  out.reserve(text.size());
  append_utf8_lossy(text, out);
  return out;
}

}  // namespace qz
