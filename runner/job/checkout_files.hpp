// Rebuilding every file of a checkout from the chunk store into the workspace.
#pragma once

#include <filesystem>
#include <vector>

#include "store/chunk_store.hpp"
#include "store/manifest.hpp"

namespace qz {

struct CheckoutFile {
  std::filesystem::path target;  // inside the workspace (safe_join)
  store::FileManifest manifest;  // decoded and validated
  bool executable = false;       // rwxr-xr-x instead of rw-r--r--
};

// Rebuilds the files as if one after the other in list order: anything at a target
// (following links) is Error "Checkout collision at {target}", otherwise the file is
// written as materialize_file writes it (no fetching). The first failure in list order
// is thrown; files already rebuilt stay. Blocks; meant to run as one blocking task.
//
// The work itself runs on the data-parallel pool, many files at once, largest first:
// clashes within the list and missing chunks are found in list order before anything is
// written, so they do not depend on timing; once a file has failed no further file is
// started, and of the files that failed the earliest in the list is reported.
void checkout_files(const store::ChunkStore& store, const std::vector<CheckoutFile>& files);

}  // namespace qz
