// Test helper: puts random chunks into the store at argv[1] forever, writing one byte to
// standard output after each put, until it is killed.
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "store/chunk_store.hpp"
#include "store_fixtures.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using namespace qz::store;
  ChunkStore store = open_store(argv[1]);
  std::mt19937 rng(uint32_t(std::atoi(argv[2])));
  // One random pool; each chunk is a slice of it made unique by its first bytes, so the
  // loop spends its time hashing, compressing and writing.
  const Bytes pool = test::random_bytes(1 << 20, rng());
  for (uint32_t n = 0;; ++n) {
    size_t len = 8 + rng() % (600 * 1024);
    size_t start = rng() % (pool.size() - len);
    Bytes data(pool.begin() + ptrdiff_t(start), pool.begin() + ptrdiff_t(start + len));
    uint32_t tag[2] = {n, uint32_t(rng())};
    std::memcpy(data.data(), tag, sizeof tag);
    ObjectId id = chunk_hash(data);
    if (n % 2 == 0)
      put_chunk(store, id, ChunkCodec::None, uint32_t(len), data);
    else
      put_chunk(store, id, ChunkCodec::Zstd, uint32_t(len), test::zstd_frame(data));
    char done = 1;
    if (::write(1, &done, 1) != 1) return 1;
  }
}
