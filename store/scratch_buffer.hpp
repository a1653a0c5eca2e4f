// A growable byte buffer that is never zero-filled: its bytes are written before they are
// read (file reads, zstd output), so clearing them first would only cost time. Reused
// across calls, it allocates only when a larger size than ever before is asked for.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace qz::store {

class ScratchBuffer {
 public:
  std::byte* data() noexcept { return data_.get(); }
  size_t capacity() const noexcept { return capacity_; }

  // Room for at least `n` bytes; the content is not kept.
  std::byte* reserve(size_t n) {
    if (n > capacity_) {
      data_ = std::make_unique_for_overwrite<std::byte[]>(n);
      capacity_ = n;
    }
    return data_.get();
  }

  // Room for at least `n` bytes, keeping the first `keep` bytes.
  std::byte* grow(size_t n, size_t keep) {
    if (n > capacity_) {
      auto bigger = std::make_unique_for_overwrite<std::byte[]>(n);
      if (keep) std::memcpy(bigger.get(), data_.get(), keep);
      data_ = std::move(bigger);
      capacity_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<std::byte[]> data_;
  size_t capacity_ = 0;
};

}  // namespace qz::store
