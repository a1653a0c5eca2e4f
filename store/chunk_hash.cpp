/*
 * Computes chunk ids, choosing the parallel tree hash or the serial hasher by input size and by
 * whether a SerialHashScope is open on this thread. Both give the same digest, so the choice does
 * not affect the id.
 */
#include "store/chunk_hash.hpp"

#include "blake3.h"
#include "store/blake3_tree.hpp"

namespace qz::store {

namespace {
constexpr uint8_t kPrefix[9] = {'q', 'z', '-', 'c', 'h', 'u', 'n', 'k', 0x00};
// A count, not a flag, so that closing an inner scope leaves the outer one in force.
thread_local unsigned serial_scopes = 0;
}  // namespace

SerialHashScope::SerialHashScope() noexcept { ++serial_scopes; }
SerialHashScope::~SerialHashScope() { --serial_scopes; }

ObjectId chunk_hash(std::span<const std::byte> data) {
  ObjectId id;
  if (data.size() >= kParallelHashThreshold && serial_scopes == 0) {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    id.bytes = blake3_tree_hash(kPrefix, bytes);
    return id;
  }
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kPrefix, sizeof kPrefix);
  blake3_hasher_update(&hasher, data.data(), data.size());
  blake3_hasher_finalize(&hasher, id.bytes.data(), id.bytes.size());
  return id;
}

}  // namespace qz::store
