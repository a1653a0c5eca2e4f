// The glob dialect of the job's path patterns, translated into RE2 syntax.
//
// Patterns are case-sensitive and matched byte by byte against the UTF-8 form of a
// relative path with "/" separators: `*` is any run of bytes (also across "/"), `?` any
// one byte, `[...]` one character of a set (ranges with "-", negated by a leading "!"),
// `{a,b}` one of its alternatives (empty alternatives are dropped; groups may nest), and
// `**` as a whole path component followed by "/" zero or more leading folders. A "\" is
// the separator "/"; there are no escapes.
#pragma once

#include <string>
#include <string_view>

#include <re2/re2.h>

namespace qz {

// The RE2 expression that matches what `glob` matches when anchored at both ends. Throws
// Error("error parsing glob '{glob}': {reason}") for a glob that is not well formed.
std::string glob_to_regex(std::string_view glob);

// The options every translated glob is compiled with (bytes, not UTF-8, so that `?` and
// `*` count bytes; "." also matches a line feed).
RE2::Options glob_regex_options();

}  // namespace qz
