// The output listing of a job: the workspace files that match its artifact and cache
// patterns, to be uploaded after a successful run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "runner/job/output_file.hpp"

namespace qz {

class PatternSet;

inline constexpr size_t kMaxOutputs = 50000;

// Every regular file of the workspace, in walk order, once for each set that matches it:
// the artifact entry first, then the cache entry (an empty set matches nothing). Links are
// neither followed nor listed. Throws IoError when the workspace or a matching file
// cannot be resolved, the walker's Error for a folder that cannot be read, "Unsafe path"
// for a matching file whose relative path is not safe (below ".git", say), "Output
// outside workspace" for one that resolves outside it, and "Too many outputs" for the
// 50001st entry. Blocking: run it on the blocking pool.
std::vector<OutputFile> collect_outputs(const std::filesystem::path& workspace,
                                        const PatternSet& artifacts, const PatternSet& cache);

}  // namespace qz
