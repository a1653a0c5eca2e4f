// Text in double quotes with the escapes of a debug display: quote, backslash, line
// feed, carriage return, tab and NUL by letter, other control characters as \u{..},
// bytes that are not UTF-8 as \x.., everything else as it stands.
#pragma once

#include <string>
#include <string_view>

namespace qz {

std::string quote_escaped(std::string_view text);

}  // namespace qz
