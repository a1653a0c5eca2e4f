/*
 * Lends out raw buffers as shared pointers whose deleter puts them back on a free list under the
 * mutex, while allocating and freeing happen outside it.
 */
#include "runner/job/piece_pool.hpp"

namespace qz {

std::shared_ptr<PiecePool> PiecePool::create(size_t buffer_bytes, size_t keep) {
  return std::make_shared<PiecePool>(buffer_bytes, keep);
}

PiecePool::~PiecePool() {
  for (char* buffer : free_) delete[] buffer;
}

std::shared_ptr<char> PiecePool::take() {
  char* buffer = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = free_.back();
      free_.pop_back();
    }
  }
  if (!buffer) {
    buffer = new char[buffer_bytes_];  // not zeroed: every use fills it first
    std::lock_guard lock(mutex_);
    ++allocated_;
  }
  // Weak, so that a buffer still in use does not keep the pool alive.
  std::weak_ptr<PiecePool> pool = weak_from_this();
  return std::shared_ptr<char>(buffer, [pool](char* released) {
    if (auto owner = pool.lock())
      owner->give_back(released);
    else
      delete[] released;
  });
}

size_t PiecePool::allocated() const {
  std::lock_guard lock(mutex_);
  return allocated_;
}

void PiecePool::give_back(char* buffer) {
  {
    std::lock_guard lock(mutex_);
    // With keep_ at 2 and three buffers out, the third to come back is freed.
    if (free_.size() < keep_) {
      free_.push_back(buffer);
      return;
    }
  }
  delete[] buffer;
}

}  // namespace qz
