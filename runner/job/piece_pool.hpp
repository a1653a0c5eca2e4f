// The buffers an upload reads its pieces into, used again once the transport has let go
// of them: a long upload then reads into memory that is already mapped instead of asking
// the allocator (and the kernel) for fresh megabytes per piece.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace qz {

class PiecePool : public std::enable_shared_from_this<PiecePool> {
 public:
  // Buffers of `buffer_bytes`; at most `keep` of them wait for reuse at a time.
  static std::shared_ptr<PiecePool> create(size_t buffer_bytes, size_t keep);

  // A buffer of buffer_bytes whose contents are whatever it last held: a free one, else a
  // new one. When its last share is dropped (on any thread) it goes back to the pool, or
  // is freed if the pool is gone or already keeps enough.
  std::shared_ptr<char> take();

  size_t buffer_bytes() const noexcept { return buffer_bytes_; }
  // Buffers allocated so far (a figure for tests and benchmarks).
  size_t allocated() const;

  PiecePool(size_t buffer_bytes, size_t keep) : buffer_bytes_(buffer_bytes), keep_(keep) {}
  ~PiecePool();

 private:
  void give_back(char* buffer);

  const size_t buffer_bytes_;
  const size_t keep_;
  mutable std::mutex mutex_;
  std::vector<char*> free_;
  size_t allocated_ = 0;
};

}  // namespace qz
