// The chunk id: BLAKE3 of "qz-chunk", one 0x00 byte, then the chunk's raw bytes.
#pragma once

#include <cstddef>
#include <span>

#include "store/object_id.hpp"

namespace qz::store {

// Inputs of this size or more are hashed on several threads of the data-parallel pool.
inline constexpr size_t kParallelHashThreshold = 131072;

// Inputs of kParallelHashThreshold bytes or more are hashed on the data-parallel pool,
// except inside a SerialHashScope: a caller that already is one job of a parallel loop
// keeps its whole hash on its own thread, where the library's SIMD kernels already take
// several BLAKE3 chunks at once, instead of splitting it into yet more tasks.
ObjectId chunk_hash(std::span<const std::byte> data);

// Marks the current thread as running a job of the data-parallel pool for its lifetime.
class SerialHashScope {
 public:
  SerialHashScope() noexcept;
  ~SerialHashScope();
  SerialHashScope(const SerialHashScope&) = delete;
  SerialHashScope& operator=(const SerialHashScope&) = delete;
};

}  // namespace qz::store
