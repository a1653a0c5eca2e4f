// Where the runner's folders are: the user's profile folder, full-path and canonical-path
// resolution.
#pragma once

#include <filesystem>
#include <optional>

namespace qz::platform {

// The current user's profile folder, or nothing when the system cannot tell.
std::optional<std::filesystem::path> profile_folder();

// The absolute form of `path`: relative paths are resolved against the current folder and
// "." and ".." segments are removed; links are not followed. Throws IoError.
std::filesystem::path full_path(const std::filesystem::path& path);

// The canonical absolute form of an existing `path`: every link resolved, no "." or ".."
// left. Throws IoError naming the path.
std::filesystem::path canonical_path(const std::filesystem::path& path);

}  // namespace qz::platform
