// The rebuild's chunk reader: the same bytes and errors as read_chunk_for_ref, and no
// mix-up when a thread reads again while an earlier read of it waits for the pool.
#include "store/chunk_reader.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <atomic>

#include "store/materialize.hpp"
#include "store/store_error.hpp"
#include "store_fixtures.hpp"
#include "tests/support/run_process.hpp"

namespace qz::store {
namespace {

using test::bytes_of;
using test::loose_file;
using test::random_bytes;
using test::store_error_of;

class ChunkReaderTest : public ::testing::Test {
 protected:
  ChunkRef put(const Bytes& data, bool zstd) {
    ObjectId id = chunk_hash(data);
    if (zstd)
      put_chunk(store, id, ChunkCodec::Zstd, uint32_t(data.size()), test::zstd_frame(data));
    else
      put_chunk(store, id, ChunkCodec::None, uint32_t(data.size()), data);
    return {id, 0, uint32_t(data.size())};
  }
  // A loose file with the given bytes under the id of `claimed`.
  ChunkRef damaged(const std::string& claimed, const Bytes& file, uint32_t raw_len) {
    ObjectId id = chunk_hash(bytes_of(claimed));
    test::write_raw_file(loose_chunk_path(store, id), file);
    return {id, 0, raw_len};
  }

  qz::test::TempDir dir;
  ChunkStore store = open_store(dir / "repo");
};

TEST_F(ChunkReaderTest, ReadsWhatTheStoreReadsAndFailsAsItFails) {
  Bytes text = bytes_of(std::string(5000, 't'));
  Bytes noise = random_bytes(3000, 7);
  ChunkRef short_ref = put(noise, false);
  short_ref.raw_len = 2999;
  std::vector<std::pair<const char*, ChunkRef>> cases = {
      {"zstd", put(text, true)},
      {"raw", put(noise, false)},
      {"empty", put({}, false)},
      {"length differs from manifest", short_ref},
      {"missing", {chunk_hash(bytes_of("absent")), 0, 6}},
      {"short header", damaged("h", bytes_of("QZCK\1"), 1)},
      {"tag 2", damaged("t", loose_file(2, 1, bytes_of("t")), 1)},
      {"stored length", damaged("s", loose_file(0, 1048577, bytes_of("s")), 1)},
      {"raw mismatch", damaged("r", loose_file(0, 2, bytes_of("r")), 1)},
      {"bad zstd", damaged("z", loose_file(1, 1, bytes_of("zz")), 1)},
      {"integrity", damaged("i", loose_file(0, 1, bytes_of("j")), 1)},
  };
  ChunkReader reader;
  for (const auto& [what, ref] : cases) {
    std::string expected = store_error_of([&] { read_chunk_for_ref(store, ref); });
    std::string actual = store_error_of([&] { reader.read(store, ref); });
    EXPECT_EQ(actual, expected) << what;
    if (expected == "<no error>") {
      Bytes want = read_chunk_for_ref(store, ref);
      auto got = reader.read(store, ref);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << what;
    }
  }
}

// Large chunks are hashed on the pool; the thread that waits for that hash may run
// another read job meanwhile, with the same per-thread reader.
TEST_F(ChunkReaderTest, ReadsThatWaitForThePoolKeepTheirBytesStress) {
  std::vector<ChunkRef> refs;
  std::vector<Bytes> contents;
  for (uint32_t i = 0; i < 32; ++i) {
    contents.push_back(random_bytes(256 << 10, i));
    refs.push_back(put(contents.back(), i % 2 == 0));
  }
  ChunkReaders readers;
  std::atomic<int> wrong{0}, failed{0};
  for (int round = 0; round < 20; ++round) {
    tbb::parallel_for(size_t(0), refs.size() * 4, [&](size_t k) {
      size_t i = k % refs.size();
      try {
        auto data = readers.local().read(store, refs[i]);
        if (!std::equal(data.begin(), data.end(), contents[i].begin(), contents[i].end())) ++wrong;
      } catch (const StoreError&) {
        ++failed;
      }
    });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace qz::store
