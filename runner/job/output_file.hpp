// One entry of a job's output listing: a workspace file to upload, as an artifact or as
// part of the job's cache.
#pragma once

#include <filesystem>
#include <string>

namespace qz {

struct OutputFile {
  // The workspace joined with rel_path.
  std::filesystem::path path;
  // Relative to the workspace, with "/" as separator.
  std::string rel_path;
  bool cache = false;
  bool executable = false;  // always false: nothing here marks an output executable
};

}  // namespace qz
