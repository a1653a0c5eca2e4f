// The chunk store of one repository: one loose file per chunk under the root folder
// ("<root>/<xx>/<hex>.qzc": "QZCK", codec tag, raw length, payload), optionally
// read-only packs in a pack folder. Every failure throws StoreError (or CoreError from
// the parsing helpers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "store/chunk_cache.hpp"
#include "store/chunk_codec.hpp"
#include "store/object_id.hpp"

namespace qz::store {

struct ChunkStore {
  std::filesystem::path root;
  std::optional<std::filesystem::path> pack_folder;
  // Never set by open_store; guarded by its own lock.
  std::shared_ptr<ChunkCache> cache;
};

// A chunk as stored: not yet decoded or verified.
struct StoredChunk {
  ChunkCodec codec = ChunkCodec::None;
  uint32_t raw_len = 0;
  Bytes payload;
};

// Creates the root folder, "<root>/tmp" and the pack folder (when given), with all
// missing parents. The store has no cache.
ChunkStore open_store(const std::filesystem::path& root,
                      const std::optional<std::filesystem::path>& pack_folder = std::nullopt);

std::filesystem::path loose_chunk_path(const ChunkStore& store, const ObjectId& id);

// True when a loose file exists for the id (its content is not examined), or a pack
// holds it.
bool has_chunk(const ChunkStore& store, const ObjectId& id);

// The stored form of the id's loose file, or of its pack entry when there is no loose
// file. A loose file longer than the header plus zstd's bound for kMaxChunkSize bytes is
// CorruptObject "Chunk exceeds maximum size", refused from its size before it is read.
StoredChunk read_stored_chunk(const ChunkStore& store, const ObjectId& id);

// The chunk's raw bytes, decoded and checked against the id.
Bytes get_chunk(const ChunkStore& store, const ObjectId& id);

// Verifies the payload against the id and stores it as received. True when this call
// placed the file, false when the chunk was stored already (an existing file is left as
// it is).
bool put_chunk(const ChunkStore& store, const ObjectId& id, ChunkCodec codec, uint32_t raw_len,
               std::span<const std::byte> payload);

}  // namespace qz::store
