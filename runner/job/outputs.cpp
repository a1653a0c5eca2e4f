/*
 * Walks the workspace once and lists each file that a pattern set matches, after a check of its
 * relative path and another of where it resolves.
 */
#include "runner/job/outputs.hpp"

#include "common/error.hpp"
#include "platform/paths.hpp"
#include "runner/job/contained_file.hpp"
#include "runner/job/pattern_set.hpp"
#include "runner/job/safe_join.hpp"
#include "runner/job/workspace_walk.hpp"

namespace qz {

std::vector<OutputFile> collect_outputs(const std::filesystem::path& workspace,
                                        const PatternSet& artifacts, const PatternSet& cache) {
  const std::filesystem::path canonical_workspace = platform::canonical_path(workspace);
  std::vector<OutputFile> listing;
  walk_workspace(workspace, [&](const WorkspaceFile& file) {
    // A file matched by both sets takes two places towards kMaxOutputs: 25000 such files fill the
    // listing.
    for (bool is_cache : {false, true}) {
      if (!(is_cache ? cache : artifacts).matches(file.rel_path)) continue;
      std::filesystem::path joined = safe_join(workspace, file.rel_path);
      // Called for its throw alone: the entry keeps the joined path, not the resolved one.
      resolve_inside(canonical_workspace, joined, "Output outside workspace");
      if (listing.size() >= kMaxOutputs) throw Error("Too many outputs");
      listing.push_back(OutputFile{std::move(joined), file.rel_path, is_cache, false});
    }
  });
  return listing;
}

}  // namespace qz
