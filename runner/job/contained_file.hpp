// The location and reading checks for a file found in a job's workspace, whose content
// the job controls: it must resolve to a place inside the workspace, and it is read only
// while it is still the regular file that the walk listed, never beyond the listed size.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runner/job/workspace_walk.hpp"

namespace qz {

// True when `path` is `root` or lies below it, compared component by component (so
// "/w/ab" is not inside "/w/a"). Both are expected in canonical form.
bool lies_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// The canonical form of `path` when it lies inside `canonical_root`; otherwise throws
// Error(outside_message). A path that cannot be resolved throws IoError.
std::filesystem::path resolve_inside(const std::filesystem::path& canonical_root,
                                     const std::filesystem::path& path,
                                     std::string_view outside_message);

// The content of `file`, opened at its checked canonical path: at most `file.size` bytes
// (bytes appended after the walk are not read). Throws Error(outside_message) when what
// is found there is no longer the regular file the walk listed (a link, FIFO or device
// swapped in is not read), IoError when it cannot be opened or read.
std::string read_contained_file(const std::filesystem::path& canonical_path,
                                const WorkspaceFile& file, std::string_view outside_message);

}  // namespace qz
