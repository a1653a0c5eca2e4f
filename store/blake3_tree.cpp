// BLAKE3's input is split into 1024-byte chunks that form a left-complete binary tree:
// the left subtree of any node holds the largest power-of-two number of chunks that
// leaves at least one chunk on the right. Subtrees are independent, so large subtrees
// are split between TBB tasks and small ones are hashed by the library's SIMD kernels
// (blake3_hash_many, several chunks at once) on one thread.
#include "store/blake3_tree.hpp"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

extern "C" {
#include "blake3_impl.h"
}

namespace qz::store {

namespace {

constexpr size_t kChunkLen = BLAKE3_CHUNK_LEN;
constexpr size_t kBlockLen = BLAKE3_BLOCK_LEN;
// Subtrees of at most this many chunks are hashed on one thread (128 KiB of input).
constexpr uint64_t kLeafChunks = 128;

using Cv = std::array<uint8_t, 32>;

class TreeHasher {
 public:
  TreeHasher(std::span<const uint8_t> prefix, std::span<const uint8_t> data)
      : prefix_len_(prefix.size()), data_(data), total_(prefix.size() + data.size()) {
    // The first chunk mixes prefix and data; it is the only one copied.
    size_t first = std::min(total_, kChunkLen);
    if (!prefix.empty()) std::memcpy(first_chunk_, prefix.data(), prefix.size());
    if (first > prefix.size())
      std::memcpy(first_chunk_ + prefix.size(), data.data(), first - prefix.size());
    chunks_ = (total_ + kChunkLen - 1) / kChunkLen;
  }

  Cv root() const {
    assert(chunks_ > 1);
    uint64_t left = left_chunks(chunks_);
    Cv l, r;
    tbb::parallel_invoke([&] { l = subtree(0, left); }, [&] { r = subtree(left, chunks_ - left); });
    return parent(l, r, ROOT);
  }

 private:
  // The largest power of two below n (n >= 2).
  static uint64_t left_chunks(uint64_t n) {
    uint64_t p = 1;
    while (p * 2 < n) p *= 2;
    return p;
  }

  const uint8_t* chunk_ptr(uint64_t i) const {
    return i == 0 ? first_chunk_ : data_.data() + (i * kChunkLen - prefix_len_);
  }
  size_t chunk_len(uint64_t i) const { return std::min(kChunkLen, total_ - i * kChunkLen); }

  static Cv parent(const Cv& l, const Cv& r, uint8_t extra_flags) {
    uint8_t block[kBlockLen];
    std::memcpy(block, l.data(), 32);
    std::memcpy(block + 32, r.data(), 32);
    uint32_t cv[8];
    std::memcpy(cv, IV, sizeof cv);
    blake3_compress_in_place(cv, block, kBlockLen, 0, uint8_t(PARENT | extra_flags));
    Cv out;
    store_cv_words(out.data(), cv);
    return out;
  }

  Cv subtree(uint64_t first, uint64_t n) const {
    if (n <= kLeafChunks) return leaf(first, n);
    uint64_t left = left_chunks(n);
    Cv l, r;
    tbb::parallel_invoke([&] { l = subtree(first, left); },
                         [&] { r = subtree(first + left, n - left); });
    return parent(l, r, 0);
  }

  // A partial last chunk, block by block.
  Cv partial_chunk(uint64_t i) const {
    const uint8_t* p = chunk_ptr(i);
    size_t len = chunk_len(i);
    uint32_t cv[8];
    std::memcpy(cv, IV, sizeof cv);
    size_t blocks = (len + kBlockLen - 1) / kBlockLen;
    for (size_t b = 0; b < blocks; ++b) {
      uint8_t block[kBlockLen] = {};
      size_t n = std::min(kBlockLen, len - b * kBlockLen);
      std::memcpy(block, p + b * kBlockLen, n);
      uint8_t flags = uint8_t((b == 0 ? CHUNK_START : 0) | (b + 1 == blocks ? CHUNK_END : 0));
      blake3_compress_in_place(cv, block, uint8_t(n), i, flags);
    }
    Cv out;
    store_cv_words(out.data(), cv);
    return out;
  }

  Cv leaf(uint64_t first, uint64_t n) const {
    std::vector<Cv> cvs(n);
    uint64_t full = n;
    if (chunk_len(first + n - 1) < kChunkLen) --full;
    std::vector<const uint8_t*> inputs(full);
    for (uint64_t k = 0; k < full; ++k) inputs[k] = chunk_ptr(first + k);
    if (full > 0)
      blake3_hash_many(inputs.data(), full, kChunkLen / kBlockLen, IV, first, true, 0, CHUNK_START,
                       CHUNK_END, cvs[0].data());
    if (full < n) cvs[n - 1] = partial_chunk(first + n - 1);
    // Pair up level by level; an odd last node moves up unchanged (left-complete tree).
    // Adjacent chaining values form the 64-byte parent blocks, hashed several at once.
    std::vector<Cv> parents(n / 2 + 1);
    std::vector<const uint8_t*> blocks(n / 2 + 1);
    while (n > 1) {
      uint64_t pairs = n / 2;
      for (uint64_t k = 0; k < pairs; ++k) blocks[k] = cvs[2 * k].data();
      blake3_hash_many(blocks.data(), pairs, 1, IV, 0, false, PARENT, 0, 0, parents[0].data());
      std::copy_n(parents.begin(), pairs, cvs.begin());
      if (n % 2) cvs[pairs] = cvs[n - 1];
      n = pairs + n % 2;
    }
    return cvs[0];
  }

  size_t prefix_len_;
  std::span<const uint8_t> data_;
  size_t total_;
  uint64_t chunks_ = 0;
  uint8_t first_chunk_[kChunkLen];
};

}  // namespace

std::array<uint8_t, 32> blake3_tree_hash(std::span<const uint8_t> prefix,
                                         std::span<const uint8_t> data) {
  assert(prefix.size() <= kChunkLen);
  if (prefix.size() + data.size() <= kChunkLen) {  // a single chunk is its own root
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, prefix.data(), prefix.size());
    blake3_hasher_update(&hasher, data.data(), data.size());
    std::array<uint8_t, 32> out;
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return out;
  }
  return TreeHasher(prefix, data).root();
}

}  // namespace qz::store
