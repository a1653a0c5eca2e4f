// Replacing a whole file so that a reader sees either the old file or the complete new
// one: the data goes to a temporary file in the same folder, is flushed to the disk and
// then moved over the target.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace qz::store {

// Replaces the file at `path` with exactly `data`. The temporary file is ".tmp" plus 6
// random letters and digits in the target's folder, created exclusively and readable and
// writable by its owner only, so the replaced target has that mode too (the runner's
// configuration holds its credential). Throws IoError: errors of creating and writing the
// temporary file carry its path (" at path \"...\""), "too many temporary files exist"
// (already-exists kind) carries the folder's path, flush and move errors carry none. On
// every failure the temporary file is removed and the target is left as it was.
void atomic_write(const std::filesystem::path& path, std::span<const std::byte> data);
void atomic_write(const std::filesystem::path& path, std::string_view data);

}  // namespace qz::store
