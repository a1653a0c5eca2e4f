// The check that one path component (a single file or folder name) can be created safely
// on the runner's target system: it guards repository names and every piece of a relative
// path that the server sends.
#pragma once

#include <string_view>

namespace qz::store {

// True when `name` may be used as one file or folder name: 1 to 255 UTF-8 bytes, not
// ending in a space or a full stop, not ".git" or ".qz" in any letter case, none of
// < > : " / \ | ? * and no control character (U+0000-U+001F, U+007F-U+009F), and a stem
// (the part before the first full stop) that is not a reserved device name such as CON,
// NUL, COM1 or CONOUT$. Text that is not well-formed UTF-8 is refused.
bool is_safe_component(std::string_view name);

}  // namespace qz::store
