/*
 * Keeps chunk bytes in memory under one mutex. queue_ holds each id of entries_ once, and held_ is
 * the sum of their sizes. An insert evicts from the front of the queue, where the mark set by a
 * lookup spares an entry for one more round.
 */
#include "store/chunk_cache.hpp"

namespace qz::store {

std::optional<Bytes> ChunkCache::lookup(const ObjectId& id) {
  // Shared ownership keeps the bytes alive if another thread evicts the entry during the copy.
  std::shared_ptr<const Bytes> data;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    it->second.referenced = true;
    data = it->second.data;
  }
  return *data;  // copied outside the lock
}

void ChunkCache::insert(const ObjectId& id, std::span<const std::byte> data) {
  size_t len = data.size();
  if (len == 0 || len > budget_) return;
  auto copy = std::make_shared<const Bytes>(data.begin(), data.end());
  std::lock_guard lock(mutex_);
  if (entries_.contains(id)) return;
  // The queue cannot be empty here: len fits the budget, so an excess means something is held.
  // With budget 100, held 80 and len 30, eviction goes on until held_ is at most 70.
  while (held_ + len > budget_ || entries_.size() >= kMaxEntries) {
    ObjectId front = queue_.front();
    queue_.pop_front();
    auto it = entries_.find(front);
    if (it->second.referenced) {
      it->second.referenced = false;
      queue_.push_back(front);
    } else {
      held_ -= it->second.data->size();
      entries_.erase(it);
    }
  }
  queue_.push_back(id);
  held_ += len;
  entries_.emplace(id, Entry{std::move(copy), false});
}

size_t ChunkCache::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

size_t ChunkCache::entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace qz::store
