/*
 * Walks the text one decoded scalar at a time and appends each to the quoted result, either
 * escaped or as its original bytes.
 */
#include "common/quote.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace qz {

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    auto scalar = next_scalar(text, pos);
    if (!scalar) {  // not UTF-8: show the byte by its value
      // A failed decode leaves pos where it was, so just this one byte is escaped and decoding
      // resumes at the next: C3 followed by an open parenthesis gives \xc3 and then the
      // parenthesis.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[start]));
      pos = start + 1;
      continue;
    }
    char32_t c = *scalar;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace qz
