// put_chunk from many jobs of the data-parallel pool at once: a thread that waits for
// the pool while it hashes a large chunk may take up another put_chunk meanwhile.
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>

#include "store/chunk_store.hpp"
#include "store/store_error.hpp"
#include "store_fixtures.hpp"
#include "tests/support/run_process.hpp"

namespace qz::store {
namespace {

TEST(PutChunkStress, NestedCallsOnOneThreadVerifyTheirOwnBytes) {
  qz::test::TempDir dir;
  ChunkStore store = open_store(dir / "repo");
  std::vector<Bytes> raw, frames;
  for (uint32_t i = 0; i < 32; ++i) {
    raw.push_back(test::random_bytes(1 << 20, 100 + i));
    std::fill(raw.back().begin() + (1 << 19), raw.back().end(), std::byte(0));  // compressible
    frames.push_back(test::zstd_frame(raw.back()));
  }
  std::atomic<int> failed{0};
  for (int round = 0; round < 20; ++round) {
    tbb::parallel_for(size_t(0), raw.size() * 3, [&](size_t k) {
      size_t i = k % raw.size();
      try {
        put_chunk(store, chunk_hash(raw[i]), ChunkCodec::Zstd, uint32_t(raw[i].size()), frames[i]);
      } catch (const StoreError& e) {
        ++failed;
      }
    });
  }
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace qz::store
