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

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace qz
