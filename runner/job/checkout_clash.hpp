// Where a list of checkout targets runs into itself. Rebuilt into an empty workspace, a
// list can only collide with its own earlier entries: the same path twice, a path that an
// earlier entry made a folder, or a path below an earlier file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

namespace qz {

// The index of the first target that clashes with an earlier one, or targets.size().
// Paths are compared as they stand, component by component on "/" (targets are built by
// safe_join, so they hold no empty, "." or ".." components).
size_t first_clash(std::span<const std::filesystem::path* const> targets);

}  // namespace qz
