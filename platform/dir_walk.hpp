// A recursive walk over a folder that trusts nothing it finds: links are neither followed
// nor reported, and only regular files are handed out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/file.hpp"

namespace qz::platform {

// One regular file met by the walk, with its metadata as the walk read it (the link
// itself, never its target).
struct WalkedFile {
  std::filesystem::path path;      // the root joined with `relative`
  std::filesystem::path relative;  // relative to the root, one component per name
  uint64_t size = 0;
  FileId id;
};

// Calls `visit` for every regular file below `root`, depth first: each folder's entries
// in the order the system lists them, a subfolder's contents before the entries that
// follow it. Symbolic links (to files or folders), FIFOs, sockets and devices are skipped.
// A folder that cannot be read, or an entry whose metadata cannot be read, ends the walk
// with Error("IO error for operation on {path}: {io error}"); so does an exception thrown
// by `visit`, which passes through unchanged.
void walk_files(const std::filesystem::path& root,
                const std::function<void(const WalkedFile&)>& visit);

}  // namespace qz::platform
