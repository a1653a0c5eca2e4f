// Turning a relative path sent by the server into a path inside the workspace.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace qz {

inline constexpr size_t kMaxRelativePathBytes = 4096;

// The base folder joined with `relative` (its "/" separators kept), or Error("Unsafe
// path") when `relative` is longer than 4096 bytes or any "/"-separated piece fails the
// path component check (so empty pieces, "." and "..", drive prefixes and backslashes
// are refused).
std::filesystem::path safe_join(const std::filesystem::path& base, std::string_view relative);

}  // namespace qz
