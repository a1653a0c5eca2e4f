/*
 * Checks how chunks are looked up and read from pack files, where an index (.qzidx) lists entries
 * that point into a data file (.qzpack) of the same stem. The helpers write both files byte by
 * byte, so a test can produce indexes that are cut short, overstated or pointing out of range.
 * Lookup goes through find_in_packs, slices through read_pack_entry, and the store's has_chunk and
 * get_chunk sit on top. Unusable indexes are skipped, whereas a bad entry for the wanted id is an
 * error.
 */
#include "store/pack.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/store_error.hpp"
#include "store_fixtures.hpp"
#include "tests/support/run_process.hpp"

namespace qz::store {
namespace {

using test::store_error_of;

using test::bytes_of;

namespace fs = std::filesystem;

// One index record, written field by field in this order without padding: 32 + 8 + 4 + 4 + 1 = 49
// bytes.
struct Entry {
  ObjectId id;
  uint64_t offset;
  uint32_t stored_len;
  uint32_t raw_len;
  uint8_t tag = 0;
};

// Writes the lowest byte first. Widening to 64 bits keeps the shift defined for small types; a
// uint32_t of 0x0102 comes out as 02 01 00 00.
template <typename T>
void put_le(Bytes& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(std::byte(uint64_t(v) >> (8 * i)));
}

// The header is 8 bytes of magic and a 4-byte count, which the caller may override to make the
// index lie. Entries are written in the order given, so a caller with several ids has to sort
// them.
Bytes index_bytes(std::vector<Entry> entries, std::optional<uint32_t> count = std::nullopt) {
  Bytes out = bytes_of("QZIDX001");
  put_le(out, count.value_or(uint32_t(entries.size())));
  for (const Entry& e : entries) {
    for (uint8_t b : e.id.bytes) out.push_back(std::byte(b));
    put_le(out, e.offset);
    put_le(out, e.stored_len);
    put_le(out, e.raw_len);
    out.push_back(std::byte(e.tag));
  }
  return out;
}

class PackTest : public ::testing::Test {
 protected:
  qz::test::TempDir dir;
  fs::path packs = dir / "packs";
  // Members are initialised in declaration order, so packs must stay above store.
  ChunkStore store = open_store(dir / "repo", packs);

  // A pack holding `chunks` back to back; returns the entries written.
  std::vector<Entry> write_pack(const std::string& name, const std::vector<Bytes>& chunks) {
    Bytes data;
    std::vector<Entry> entries;
    for (const Bytes& c : chunks) {
      // The offset is the data size before this chunk is appended.
      entries.push_back({chunk_hash(c), data.size(), uint32_t(c.size()), uint32_t(c.size())});
      data.insert(data.end(), c.begin(), c.end());
    }
    // Sorting by id comes after the offsets are fixed, so each entry still points at its own
    // bytes. The returned list is in id order, not in the order of chunks.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.id < b.id; });
    test::write_raw_file(packs / (name + ".qzidx"), index_bytes(entries));
    test::write_raw_file(packs / (name + ".qzpack"), data);
    return entries;
  }
};

TEST_F(PackTest, ChunksInPacksAreFoundReadAndVerified) {
  std::vector<Bytes> chunks;
  for (int i = 0; i < 20; ++i) chunks.push_back(test::random_bytes(100 + i, uint32_t(i)));
  write_pack("a", chunks);
  for (const Bytes& c : chunks) {
    ObjectId id = chunk_hash(c);
    EXPECT_TRUE(has_chunk(store, id));
    EXPECT_EQ(get_chunk(store, id), c);
  }
  ObjectId absent = chunk_hash(bytes_of("absent"));
  EXPECT_FALSE(has_chunk(store, absent));
  EXPECT_FALSE(find_in_packs(packs, absent));
  EXPECT_EQ(store_error_of([&] { get_chunk(store, absent); }),
            "Missing chunk '" + absent.to_hex() + "' in local cache (network hydration required)");
}

TEST_F(PackTest, MissingOrEmptyFolderAndIgnoredNames) {
  ObjectId id = chunk_hash(bytes_of("x"));
  EXPECT_FALSE(find_in_packs(dir / "nowhere", id));
  EXPECT_FALSE(find_in_packs(packs, id));
  Bytes index = index_bytes({{id, 0, 1, 1}});
  // The suffix must match exactly, case included. A file named just .qzidx has no extension under
  // the std::filesystem rules, so it does not count either.
  for (const char* name : {"X.QZIDX", "X.qzidx.bak", "X.qzid", ".qzidx"})
    test::write_raw_file(packs / name, index);
  // The data file is present, so only the index names can explain the miss.
  test::write_raw_file(packs / "X.qzpack", bytes_of("x"));
  EXPECT_FALSE(find_in_packs(packs, id));
}

TEST_F(PackTest, IndexSizesAndClaimedCounts) {
  ObjectId id = chunk_hash(bytes_of("x"));
  Entry e{id, 0, 1, 1};
  test::write_raw_file(packs / "data.qzpack", bytes_of("x"));
  struct Case {
    Bytes index;
    bool found;
  };
  Bytes eleven = index_bytes({});
  eleven.pop_back();
  Bytes trailing = index_bytes({e});
  trailing.push_back(std::byte(7));  // bytes after the last entry are ignored
  Bytes bad_magic = index_bytes({e});
  bad_magic[7] = std::byte('2');
  // A claimed count has to fit in the file: three entries need 12 + 3 * 49 = 159 bytes, but two
  // make only 110, so the index is skipped even though it holds the wanted id. A count of 1 over
  // the same two entries is fine, as the second is just trailing bytes.
  const Case cases[] = {
      {index_bytes({}), false},
      {eleven, false},
      {index_bytes({e, e}, 3), false},  // claims more entries than it holds: skipped
      {index_bytes({e}), true},
      {trailing, true},
      {bad_magic, false},
      {index_bytes({e, e}, 1), true},
  };
  for (const auto& c : cases) {
    test::write_raw_file(packs / "data.qzidx", c.index);
    EXPECT_EQ(find_in_packs(packs, id).has_value(), c.found) << c.index.size();
  }
}

TEST_F(PackTest, SkippedIndexDoesNotHideALaterOne) {
  auto entries = write_pack("good", {bytes_of("x")});
  test::write_raw_file(packs / "short.qzidx", bytes_of("QZIDX00"));
  // It claims 9 entries and holds one, which is the wanted id.
  test::write_raw_file(packs / "liar.qzidx", index_bytes({entries[0]}, 9));
  EXPECT_TRUE(has_chunk(store, entries[0].id));
}

TEST_F(PackTest, FirstIndexInFolderOrderWins) {
  Bytes c = bytes_of("shared");
  ObjectId id = chunk_hash(c);
  test::write_raw_file(packs / "one.qzidx", index_bytes({{id, 0, 6, 6}}));
  test::write_raw_file(packs / "one.qzpack", c);
  test::write_raw_file(packs / "two.qzidx", index_bytes({{id, 2, 6, 6}}));
  test::write_raw_file(packs / "two.qzpack", bytes_of("--shared"));
  // Folder order depends on the platform, so the expected winner is taken from the listing instead
  // of being fixed.
  std::string first;
  for (const auto& p : platform::list_folder(packs))
    if (p.extension() == ".qzidx" && first.empty()) first = p.stem().string();
  auto hit = find_in_packs(packs, id);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->data_file, packs / (first + ".qzpack"));
  // The two data files hold the chunk at different offsets, which shows that index and data file
  // came from the same pack.
  EXPECT_EQ(hit->offset, first == "one" ? 0u : 2u);
}

TEST_F(PackTest, SliceBoundsOverflowAndCodec) {
  ObjectId id = chunk_hash(bytes_of("abcd"));
  test::write_raw_file(packs / "p.qzpack", bytes_of("xxabcd"));
  // Each call replaces the only index, so one entry is in force at a time.
  auto with = [&](Entry e) { test::write_raw_file(packs / "p.qzidx", index_bytes({e})); };

  with({id, 2, 4, 4});  // ends exactly at the end of the data file
  EXPECT_EQ(get_chunk(store, id), bytes_of("abcd"));

  // The data file has 6 bytes and 3 + 4 = 7 passes its end.
  with({id, 3, 4, 4});
  EXPECT_EQ(store_error_of([&] { read_pack_entry(packs, id); }),
            "Corrupt object: Pack slice out of bounds in " + (packs / "p.qzpack").string());

  // The largest offset plus 1 wraps to 0, which a plain bounds comparison would accept.
  with({id, ~uint64_t(0), 1, 4});
  EXPECT_EQ(store_error_of([&] { read_pack_entry(packs, id); }),
            "Corrupt object: Pack offset overflow");

  // The unknown tag is already refused at lookup, before the slice is read.
  with({id, 2, 4, 4, 2});
  EXPECT_EQ(store_error_of([&] { find_in_packs(packs, id); }),
            "Core engine error: Compression error: Unknown compression tag byte: 2");
  EXPECT_FALSE(has_chunk(store, id));  // a lookup error counts as absent

  // Stored length 0: an empty payload, decoded by the usual rules.
  ObjectId empty = chunk_hash({});
  with({empty, 0, 0, 0, 1});
  auto stored = read_pack_entry(packs, empty);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->payload.empty());
  EXPECT_TRUE(get_chunk(store, empty).empty());

  // A raw length above the limit is refused by get_chunk before decoding.
  with({id, 2, 4, kMaxChunkSize + 1});
  EXPECT_EQ(store_error_of([&] { get_chunk(store, id); }),
            "Corrupt object: Invalid stored chunk length");
}

TEST_F(PackTest, MissingDataFileIsIoError) {
  ObjectId id = chunk_hash(bytes_of("abcd"));
  test::write_raw_file(packs / "p.qzidx", index_bytes({{id, 0, 4, 4}}));
  // A valid index without its data file is reported as an I/O error, not as a missing chunk.
  EXPECT_EQ(store_error_of([&] { read_pack_entry(packs, id); }),
            "I/O error: No such file or directory (os error 2)");
}

TEST_F(PackTest, BinarySearchOverManyEntries) {
  std::vector<Bytes> chunks;
  for (int i = 0; i < 257; ++i) chunks.push_back(bytes_of("chunk " + std::to_string(i)));
  auto entries = write_pack("big", chunks);
  for (const Entry& e : entries) {
    auto hit = find_in_packs(packs, e.id);
    ASSERT_TRUE(hit);
    // No chunk is empty, so all offsets differ and a match proves that the right entry was found.
    EXPECT_EQ(hit->offset, e.offset);
  }
}

}  // namespace
}  // namespace qz::store
