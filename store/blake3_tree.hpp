// BLAKE3 of `prefix` followed by `data`, with the subtrees of the hash tree computed on
// the data-parallel pool. Gives the same digest as the library's serial hasher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qz::store {

// `prefix` must be at most 1024 bytes (one BLAKE3 chunk).
std::array<uint8_t, 32> blake3_tree_hash(std::span<const uint8_t> prefix,
                                         std::span<const uint8_t> data);

}  // namespace qz::store
