// Filling a chunk store with a file for the store's and the checkout's benchmarks.
#pragma once

#include <filesystem>

#include "store/chunk_store.hpp"
#include "store/manifest.hpp"

namespace qz::bench {

// Cuts the file at `path` into 1 MiB chunks, stores each once (zstd where that shrinks
// it) and returns the file's manifest.
store::FileManifest store_file(const store::ChunkStore& store, const std::filesystem::path& path);

}  // namespace qz::bench
