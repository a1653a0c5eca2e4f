// The bytes of a pack index: the magic "QZIDX001", a little-endian 32-bit entry count,
// then entries of 49 bytes sorted by chunk id (id, payload offset as 64 bits, stored and
// raw length as 32 bits each, codec tag).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "store/chunk_codec.hpp"
#include "store/object_id.hpp"

namespace qz::store {

struct PackIndexEntry {
  uint64_t offset = 0;
  uint32_t stored_len = 0;
  uint32_t raw_len = 0;
  ChunkCodec codec = ChunkCodec::None;
};

// The entry of `id` found by a binary search; nothing when the index does not hold it or
// is skipped (shorter than its header, another magic, or more entries claimed than it
// holds). A found entry's tag is parsed: CoreError::Compression for an unknown one.
std::optional<PackIndexEntry> search_pack_index(std::span<const std::byte> index,
                                                const ObjectId& id);

}  // namespace qz::store
