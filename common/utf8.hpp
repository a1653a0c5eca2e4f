// UTF-8 checks shared by the command line, the wire codec and the path checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

// Decodes the scalar value that starts at `pos` and advances `pos` past it; nothing when
// the bytes there are not well-formed UTF-8 (overlong forms and surrogates included).
std::optional<char32_t> next_scalar(std::string_view text, size_t& pos);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of the scalar value `c` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t c);

// The length of the longest prefix of `bytes` that is well-formed UTF-8 (a sequence cut
// short at the end does not count). Runs of ASCII are checked 32 bytes at a time.
size_t valid_utf8_prefix(std::string_view bytes);

// Appends `bytes` to `out` as text: well-formed UTF-8 unchanged, each maximal ill-formed
// subsequence (the longest start of a well-formed sequence that breaks off, or else a
// single byte) replaced by one U+FFFD, as the Unicode standard recommends.
void append_utf8_lossy(std::string_view bytes, std::string& out);

// The text with every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace qz
