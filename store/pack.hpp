// Read-only packs: "<name>.qzidx" lists chunk ids in sorted order with the place of
// their payload in "<name>.qzpack". Both are memory-mapped for each lookup and released
// before it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "store/chunk_store.hpp"

namespace qz::store {

struct PackLocation {
  std::filesystem::path data_file;
  uint64_t offset = 0;
  uint32_t stored_len = 0;
  uint32_t raw_len = 0;
  ChunkCodec codec = ChunkCodec::None;
};

// The first index in folder order that holds the id; nothing when none does. Indexes that
// are too short, have another magic or claim more entries than they hold are skipped.
std::optional<PackLocation> find_in_packs(const std::filesystem::path& pack_folder,
                                          const ObjectId& id);

// The stored payload of the id from its pack.
std::optional<StoredChunk> read_pack_entry(const std::filesystem::path& pack_folder,
                                           const ObjectId& id);

}  // namespace qz::store
