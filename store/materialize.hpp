// Rebuilding one file of a checkout from the chunks of its manifest.
#pragma once

#include <filesystem>
#include <functional>
#include <span>

#include <tbb/enumerable_thread_specific.h>

#include "platform/file.hpp"
#include "store/chunk_reader.hpp"
#include "store/chunk_store.hpp"
#include "store/manifest.hpp"

namespace qz::store {

// Receives the missing ids and the store; throws StoreError on failure.
using FetchChunks = std::function<void(std::span<const ObjectId>, const ChunkStore&)>;

// Validates the manifest and checks that every chunk is present. Without `fetch` the
// error names the missing id (the smallest one when several are missing); with it, the
// missing ids are fetched once and checked again.
void ensure_chunks_present(const ChunkStore& store, const FileManifest& manifest,
                           const FetchChunks& fetch = nullptr);

// The chunk's bytes, which must be as long as the extent says.
Bytes read_chunk_for_ref(const ChunkStore& store, const ChunkRef& ref);

// Clears the read-only attribute of a file (links are left alone); failures are ignored.
void make_writable(const std::filesystem::path& path) noexcept;

// One chunk reader per thread for the jobs of a rebuild.
using ChunkReaders = tbb::enumerable_thread_specific<ChunkReader>;

// Fills `file`, open for writing and empty, with the manifest's content: one write for a
// single chunk; for two or more the file is sized up front and each chunk is a job on the
// data-parallel pool that writes at its offset. The manifest must be valid. Throws
// StoreError; with several failed chunks, the error of the earliest in the list.
void write_file_content(const ChunkStore& store, const FileManifest& manifest, platform::File& file,
                        ChunkReaders& readers);

// Writes the file at `target` (creating its folder). Files of two or more chunks are
// sized up front and filled by one positional-write job per chunk on the data-parallel
// pool; on failure the error of the earliest failed chunk in the list is thrown.
void materialize_file(const ChunkStore& store, const FileManifest& manifest,
                      const std::filesystem::path& target, const FetchChunks& fetch = nullptr);

}  // namespace qz::store
