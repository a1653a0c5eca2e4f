// An optional cache of decoded chunks, bounded by a byte budget and 4096 entries, with
// second-chance eviction: a hit marks its entry, and a marked entry at the front of the
// queue is moved to the back once instead of being evicted.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "store/chunk_codec.hpp"
#include "store/object_id.hpp"

namespace qz::store {

class ChunkCache {
 public:
  static constexpr size_t kMaxEntries = 4096;

  explicit ChunkCache(size_t byte_budget) : budget_(byte_budget) {}

  // A copy of the held bytes, marking the entry referenced.
  std::optional<Bytes> lookup(const ObjectId& id);
  void insert(const ObjectId& id, std::span<const std::byte> data);

  size_t held_bytes() const;
  size_t entries() const;

 private:
  struct Entry {
    std::shared_ptr<const Bytes> data;
    bool referenced = false;
  };
  mutable std::mutex mutex_;
  size_t budget_;
  size_t held_ = 0;
  std::deque<ObjectId> queue_;
  std::unordered_map<ObjectId, Entry> entries_;
};

}  // namespace qz::store
