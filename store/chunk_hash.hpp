// The chunk id: BLAKE3 of "qz-chunk", one 0x00 byte, then the chunk's raw bytes.
#pragma once

#include <cstddef>
#include <span>

#include "store/object_id.hpp"

namespace qz::store {

// Inputs of this size or more are hashed on several threads of the data-parallel pool.
inline constexpr size_t kParallelHashThreshold = 131072;

ObjectId chunk_hash(std::span<const std::byte> data);

}  // namespace qz::store
