// The walk over a job's workspace shared by the report readers and the output listing:
// every regular file, depth first in listing order, with the relative path that patterns
// are matched against. Links are neither followed nor handed out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/file.hpp"

namespace qz {

class PatternSet;

struct WorkspaceFile {
  std::filesystem::path path;  // the file as the walk met it (inside the workspace)
  // The path relative to the workspace with "/" between components and no leading "/";
  // bytes that are not UTF-8 become U+FFFD.
  std::string rel_path;
  uint64_t size = 0;  // as the walk listed it, before the file is opened
  platform::FileId id;
};

// Calls `visit` for every regular file of the workspace. A walk error ends the walk with
// the walker's message ("IO error for operation on {}: {}").
void walk_workspace(const std::filesystem::path& workspace,
                    const std::function<void(const WorkspaceFile&)>& visit);

// The same, for the files whose `rel_path` matches `patterns`.
void walk_matching_files(const std::filesystem::path& workspace, const PatternSet& patterns,
                         const std::function<void(const WorkspaceFile&)>& visit);

}  // namespace qz
