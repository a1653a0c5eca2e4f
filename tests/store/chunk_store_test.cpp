/*
 * Checks the chunk store and its cache against real files in a temporary folder. A put checks the
 * payload against the declared raw length and the id, then stores it as received in a loose file;
 * a get reads that file, decodes it and checks the hash again. The tests also write loose files
 * directly, bypassing put, to see how reads report damage. Expected errors are compared as full
 * text where the store words them itself, which also fixes the order of the checks. The ChunkCache
 * cases need no store, except the last, which attaches a cache to one.
 */
#include "store/chunk_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "store/core_error.hpp"
#include "store/store_error.hpp"
#include "store_fixtures.hpp"
#include "tests/support/run_process.hpp"

namespace qz::store {
namespace {

using test::store_error_of;

using test::bytes_of;
using test::loose_file;
using test::random_bytes;
using test::write_raw_file;
using test::zstd_frame;

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// The folder is declared before the store because members are initialised in that order and the
// store opens inside it. They are destroyed in reverse, so the folder outlives the store.
class ChunkStoreTest : public ::testing::Test {
 protected:
  qz::test::TempDir dir;
  ChunkStore store = open_store(dir / "repo");
};

TEST_F(ChunkStoreTest, OpenCreatesRootTmpAndPackFolder) {
  ChunkStore s = open_store(dir / "a" / "b", dir / "packs" / "p");
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "packs" / "p"));
  EXPECT_EQ(s.cache, nullptr);
  // A regular file stands where a parent folder is needed, so opening must fail. Only the prefix
  // is compared, leaving the rest of the message free.
  write_raw_file(dir / "file", bytes_of("x"));
  EXPECT_EQ(store_error_of([&] { open_store(dir / "file" / "r"); }).rfind("I/O error: ", 0), 0u);
}

TEST_F(ChunkStoreTest, PutThenGetRawAndZstd) {
  auto data = random_bytes(300000, 1);
  // The id is the hash of the raw bytes, not of the zstd frame, so the same data has one id under
  // either codec.
  ObjectId id = chunk_hash(data);
  EXPECT_FALSE(has_chunk(store, id));
  EXPECT_TRUE(put_chunk(store, id, ChunkCodec::Zstd, uint32_t(data.size()), zstd_frame(data)));
  EXPECT_TRUE(has_chunk(store, id));
  EXPECT_EQ(get_chunk(store, id), data);
  std::string hex = id.to_hex();
  EXPECT_TRUE(fs::exists(dir / "repo" / hex.substr(0, 2) / (hex + ".qzc")));
  // Stored as received: the zstd frame, not the decoded bytes.
  EXPECT_EQ(read_stored_chunk(store, id).payload, zstd_frame(data));

  auto small = bytes_of("hello");
  ObjectId small_id = chunk_hash(small);
  EXPECT_TRUE(put_chunk(store, small_id, ChunkCodec::None, 5, small));
  // The file is a 9-byte header followed by the payload, so "hello" takes 14 bytes.
  EXPECT_EQ(platform::read_file(loose_chunk_path(store, small_id)), loose_file(0, 5, small));
  EXPECT_TRUE(fs::is_empty(dir / "repo" / "tmp"));
}

TEST_F(ChunkStoreTest, PutRefusesInOrder) {
  // A chunk of exactly the maximum size is still accepted; the cases below go one byte beyond it.
  auto max = random_bytes(kMaxChunkSize, 2);
  ObjectId max_id = chunk_hash(max);
  EXPECT_TRUE(put_chunk(store, max_id, ChunkCodec::None, kMaxChunkSize, max));
  EXPECT_EQ(get_chunk(store, max_id), max);

  auto data = bytes_of("abc");
  ObjectId id = chunk_hash(data);
  auto big = random_bytes(kMaxChunkSize + 1, 3);
  struct Case {
    ChunkCodec codec;
    uint32_t raw_len;
    Bytes payload;
    std::string message;
  };
  // The rows follow the order of the checks: size, then length, then id. The second row declares 3
  // bytes but carries one more than the maximum, and the size error wins over the length mismatch.
  // The last row has the right length, so only the hash can refuse it.
  const Case cases[] = {
      // Size limits come before any decoding (a bogus frame would fail otherwise).
      {ChunkCodec::Zstd, kMaxChunkSize + 1, bytes_of("junk"),
       "Corrupt object: Chunk exceeds maximum size"},
      {ChunkCodec::None, 3, big, "Corrupt object: Chunk exceeds maximum size"},
      {ChunkCodec::None, 4, data,
       "Core engine error: Compression error: Raw chunk length mismatch: expected 4, got 3"},
      {ChunkCodec::Zstd, 4, zstd_frame(data),
       "Core engine error: Compression error: Decompressed chunk length mismatch: expected 4, "
       "got 3"},
      {ChunkCodec::None, 3, bytes_of("abd"), "Corrupt object: Invalid chunk ID"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store_error_of([&] { put_chunk(store, id, c.codec, c.raw_len, c.payload); }),
              c.message);
  // A zstd frame that would exceed the raw length is zstd's own error.
  auto frame = zstd_frame(bytes_of("abcd"));
  // The frame decodes to 4 bytes where 3 are declared. The text after the prefix comes from zstd,
  // so it is not compared.
  std::string msg = store_error_of([&] { put_chunk(store, id, ChunkCodec::Zstd, 3, frame); });
  EXPECT_EQ(msg.rfind("Core engine error: Compression error: ", 0), 0u) << msg;
  // None of the refused puts may have left a file under this id.
  EXPECT_FALSE(has_chunk(store, id));
}

TEST_F(ChunkStoreTest, ZstdWithRawLengthZeroIgnoresPayload) {
  ObjectId empty_id = chunk_hash({});
  EXPECT_TRUE(put_chunk(store, empty_id, ChunkCodec::Zstd, 0, bytes_of("not a frame")));
  EXPECT_TRUE(get_chunk(store, empty_id).empty());
  // Its id must still be the id of empty data.
  EXPECT_EQ(store_error_of([&] {
              put_chunk(store, chunk_hash(bytes_of("x")), ChunkCodec::Zstd, 0, bytes_of("y"));
            }),
            "Corrupt object: Invalid chunk ID");
}

TEST_F(ChunkStoreTest, ExistingFileIsLeftUntouchedButNewPayloadIsStillChecked) {
  auto data = bytes_of("payload");
  ObjectId id = chunk_hash(data);
  fs::path path = loose_chunk_path(store, id);
  write_raw_file(path, bytes_of("damaged"));
  // False means that a file was already there and nothing was placed. Both payloads are 7 bytes
  // long, so the second one passes the length check and is refused for its hash.
  EXPECT_FALSE(put_chunk(store, id, ChunkCodec::None, 7, data));
  EXPECT_EQ(platform::read_file(path), bytes_of("damaged"));
  EXPECT_EQ(store_error_of([&] { put_chunk(store, id, ChunkCodec::None, 7, bytes_of("PAYLOAD")); }),
            "Corrupt object: Invalid chunk ID");
  EXPECT_TRUE(has_chunk(store, id));  // content is not examined
  EXPECT_EQ(store_error_of([&] { get_chunk(store, id); }),
            "Corrupt object: Invalid QZCK chunk header");
}

TEST_F(ChunkStoreTest, ReadingDamagedLooseFiles) {
  auto abc = bytes_of("abc");
  struct Case {
    Bytes content;
    ObjectId id;
    std::string message;
  };
  // Used for the two bad headers and again at the end as the id that has no file.
  ObjectId some_id = chunk_hash(bytes_of("some"));
  const Case cases[] = {
      // Built from string views that keep their NUL bytes: 8 bytes, then a wrong magic
      // byte in a file of full header length.
      {bytes_of("QZCK\0\0\0\0"sv), some_id, "Corrupt object: Invalid QZCK chunk header"},
      {bytes_of("QZCX\0\0\0\0\0"sv), some_id, "Corrupt object: Invalid QZCK chunk header"},
      {loose_file(2, 3, abc), chunk_hash(abc),
       "Core engine error: Compression error: Unknown compression tag byte: 2"},
      {loose_file(0, kMaxChunkSize + 1, abc), chunk_hash(abc),
       "Corrupt object: Invalid stored chunk length"},
      {loose_file(0, 3, bytes_of("abd")), chunk_hash(abc),
       "Core engine error: Integrity mismatch: expected " + chunk_hash(abc).to_hex() + ", got " +
           chunk_hash(bytes_of("abd")).to_hex()},
  };
  for (const auto& c : cases) {
    fs::path path = loose_chunk_path(store, c.id);
    write_raw_file(path, c.content);
    EXPECT_EQ(store_error_of([&] { get_chunk(store, c.id); }), c.message);
    // The file must go, or the last check would find a damaged chunk under some_id instead of a
    // missing one.
    fs::remove(path);
  }
  // Exactly the header with raw length 0 and tag 0: empty data.
  ObjectId empty_id = chunk_hash({});
  // The whole file is the 9-byte header, the shortest that can be read.
  write_raw_file(loose_chunk_path(store, empty_id), loose_file(0, 0, {}));
  EXPECT_TRUE(get_chunk(store, empty_id).empty());
  // No file at all.
  EXPECT_EQ(store_error_of([&] { get_chunk(store, some_id); }),
            "Missing chunk '" + some_id.to_hex() + "' in local cache (network hydration required)");
}

// No stored payload of a chunk of at most 1 MiB can exceed zstd's bound for 1 MiB: a
// longer loose file is refused from its size (a damaged sparse file of gigabytes costs
// nothing), and a file that never ends is read no further than the bound.
TEST_F(ChunkStoreTest, LooseFileBeyondTheLongestStoredChunkIsRefused) {
  // The 9 is the header. For 1 MiB the zstd bound is 1052672, so the longest accepted file has
  // 1052681 bytes.
  constexpr uint64_t kBound = 9 + ZSTD_COMPRESSBOUND(kMaxChunkSize);
  auto abc = bytes_of("abc");
  ObjectId id = chunk_hash(abc);
  fs::path path = loose_chunk_path(store, id);
  // Leaves a valid header that declares 3 raw bytes, then extends the file with zeros, so size is
  // the only thing that varies between the calls.
  auto file_of_size = [&](uint64_t size) {
    write_raw_file(path, loose_file(0, 3, {}));
    fs::resize_file(path, size);  // sparse: nothing is written
  };
  const std::string exceeds = "Corrupt object: Chunk exceeds maximum size";
  // The ull suffix matters: 3 << 30 is 3221225472, too large for a 32-bit int.
  file_of_size(3ull << 30);
  try {
    get_chunk(store, id);
    ADD_FAILURE() << "a 3 GiB loose file was accepted";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::CorruptObject);
    EXPECT_EQ(e.message(), exceeds);
  }
  file_of_size(kBound + 1);
  EXPECT_EQ(store_error_of([&] { read_stored_chunk(store, id); }), exceeds);
  // At exactly the bound the size check passes. The stored read returns everything after the
  // header, and the full read then fails on the declared length of 3.
  file_of_size(kBound);
  EXPECT_EQ(read_stored_chunk(store, id).payload.size(), kBound - 9);
  EXPECT_EQ(store_error_of([&] { get_chunk(store, id); }),
            fmt::format("Core engine error: Compression error: Raw chunk length mismatch: "
                        "expected 3, got {}",
                        kBound - 9));
  fs::remove(path);
  // The device reports no useful size, so the limit must also hold while reading. Its zeros would
  // be a bad magic as well, which shows that the size is judged before the header.
  fs::create_symlink("/dev/zero", path);
  EXPECT_EQ(store_error_of([&] { get_chunk(store, id); }), exceeds);
}

TEST_F(ChunkStoreTest, TagTwoInsideStoreErrorCore) {
  auto abc = bytes_of("abc");
  write_raw_file(loose_chunk_path(store, chunk_hash(abc)), loose_file(2, 3, abc));
  try {
    read_stored_chunk(store, chunk_hash(abc));
    FAIL();
  } catch (const StoreError& e) {
    // The kind must be checked first, as the nested core error is read next. Its text lacks the
    // prefixes that the outer message adds.
    ASSERT_EQ(e.kind(), StoreError::Kind::Core);
    EXPECT_EQ(e.core_error()->kind(), CoreError::Kind::Compression);
    EXPECT_EQ(e.core_error()->text(), "Unknown compression tag byte: 2");
  }
}

// Many writers of one chunk at once: all succeed, exactly one file is left and it reads
// back; no temporary file is left behind.
TEST_F(ChunkStoreTest, ConcurrentPutsOfTheSameChunk) {
  auto data = random_bytes(200000, 7);
  ObjectId id = chunk_hash(data);
  auto frame = zstd_frame(data);
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::atomic<int> placed{0}, failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      try {
        // Even threads send the frame and odd ones the raw bytes. Both are valid for this id, so
        // either form may end up in the file.
        bool zstd = t % 2 == 0;
        if (zstd ? put_chunk(store, id, ChunkCodec::Zstd, uint32_t(data.size()), frame)
                 : put_chunk(store, id, ChunkCodec::None, uint32_t(data.size()), data))
          ++placed;
      } catch (...) {
        // An exception that left the thread function would terminate the whole test program, so it
        // is counted instead.
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Not exactly one: writers that race may each report that they placed the file.
  EXPECT_GE(placed, 1);
  EXPECT_EQ(get_chunk(store, id), data);
  size_t files = 0;
  // The walk starts at the root and so includes the tmp folder, where a leftover would raise the
  // count.
  for (auto& e : fs::recursive_directory_iterator(dir / "repo"))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(ChunkCache, SecondChanceEviction) {
  // The budget is 10 bytes. Two entries of 4 make 8, and a third would make 12, so one has to go
  // and 8 are held again.
  ChunkCache cache(10);
  auto id = [](uint8_t n) {
    ObjectId o;
    o.bytes[0] = n;
    return o;
  };
  cache.insert(id(1), bytes_of("aaaa"));
  cache.insert(id(2), bytes_of("bbbb"));
  cache.insert(id(9), {});                       // empty: ignored
  cache.insert(id(8), bytes_of("12345678901"));  // above the budget: ignored
  ASSERT_TRUE(cache.lookup(id(1)));              // 1 gets its second chance
  cache.insert(id(3), bytes_of("cccc"));         // evicts 2, not 1
  EXPECT_TRUE(cache.lookup(id(1)));
  EXPECT_FALSE(cache.lookup(id(2)));
  EXPECT_EQ(cache.lookup(id(3)), bytes_of("cccc"));
  EXPECT_EQ(cache.held_bytes(), 8u);
  EXPECT_EQ(cache.entries(), 2u);
}

TEST(ChunkCache, EntryCountIsBounded) {
  ChunkCache cache(1 << 20);
  for (uint32_t i = 0; i < ChunkCache::kMaxEntries + 10; ++i) {
    ObjectId o;
    // The counter is copied into the first bytes of the id, which makes each id distinct.
    std::memcpy(o.bytes.data(), &i, sizeof i);
    cache.insert(o, bytes_of("x"));
  }
  EXPECT_EQ(cache.entries(), ChunkCache::kMaxEntries);
}

TEST_F(ChunkStoreTest, GetChunkUsesAndFillsTheCache) {
  // Opening the store left the cache null, so it is attached by hand.
  store.cache = std::make_shared<ChunkCache>(1 << 20);
  auto data = bytes_of("cached");
  ObjectId id = chunk_hash(data);
  put_chunk(store, id, ChunkCodec::None, 6, data);
  EXPECT_EQ(get_chunk(store, id), data);
  // With the file gone, a get that missed the cache would report a missing chunk.
  fs::remove(loose_chunk_path(store, id));
  EXPECT_EQ(get_chunk(store, id), data);  // served from the cache
}

}  // namespace
}  // namespace qz::store
