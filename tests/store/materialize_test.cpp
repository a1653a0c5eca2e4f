#include "store/materialize.hpp"

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "store/store_error.hpp"
#include "store_fixtures.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/unprivileged.hpp"

namespace qz::store {
namespace {

using test::store_error_of;

using test::bytes_of;
using test::random_bytes;

namespace fs = std::filesystem;

class MaterializeTest : public ::testing::Test {
 protected:
  qz::test::TempDir dir;
  ChunkStore store = open_store(dir / "repo");

  // Stores `data` as one chunk (zstd for even sizes) and returns its extent at `offset`.
  ChunkRef put(std::span<const std::byte> data, uint64_t offset) {
    ObjectId id = chunk_hash(data);
    if (data.size() % 2 == 0)
      put_chunk(store, id, ChunkCodec::Zstd, uint32_t(data.size()), test::zstd_frame(data));
    else
      put_chunk(store, id, ChunkCodec::None, uint32_t(data.size()), data);
    return {id, offset, uint32_t(data.size())};
  }

  // Cuts `content` into chunks of `chunk_size`, stores them and returns the manifest.
  FileManifest store_file(const Bytes& content, size_t chunk_size) {
    FileManifest m;
    m.total_size = content.size();
    for (size_t off = 0; off < content.size(); off += chunk_size) {
      size_t n = std::min(chunk_size, content.size() - off);
      m.chunks.push_back(put(std::span(content).subspan(off, n), off));
    }
    return m;
  }
};

TEST_F(MaterializeTest, SixtyFourChunksRebuildByteIdentical) {
  Bytes content = random_bytes(64 * 65536 - 1234, 11);
  FileManifest m = store_file(content, 65536);
  ASSERT_EQ(m.chunks.size(), 64u);
  fs::path target = dir / "out" / "deep" / "file.bin";
  materialize_file(store, m, target);
  EXPECT_EQ(platform::read_file(target), content);
}

TEST_F(MaterializeTest, EmptyAndSingleChunkFiles) {
  materialize_file(store, FileManifest{}, dir / "empty");
  EXPECT_TRUE(fs::exists(dir / "empty"));
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);

  // One empty extent: its chunk must be present and reads back empty.
  FileManifest one_empty;
  one_empty.chunks.push_back({chunk_hash({}), 0, 0});
  EXPECT_EQ(store_error_of([&] { materialize_file(store, one_empty, dir / "e2"); }),
            "Missing chunk '" + chunk_hash({}).to_hex() +
                "' in local cache (network hydration required)");
  put_chunk(store, chunk_hash({}), ChunkCodec::None, 0, {});
  materialize_file(store, one_empty, dir / "e2");
  EXPECT_EQ(fs::file_size(dir / "e2"), 0u);

  Bytes content = bytes_of("single chunk");
  FileManifest single = store_file(content, 1 << 20);
  materialize_file(store, single, dir / "single");
  EXPECT_EQ(platform::read_file(dir / "single"), content);
}

// An existing read-only target is made writable and replaced. Root may write to it anyway,
// so the case runs as an unprivileged user.
TEST_F(MaterializeTest, ExistingReadOnlyTargetIsMadeWritableAndReplaced) {
  if (qz::test::rerun_unprivileged()) return;
  Bytes content = bytes_of("single chunk");
  FileManifest single = store_file(content, 1 << 20);
  test::write_raw_file(dir / "ro", bytes_of("old content that is longer"));
  platform::set_readonly(dir / "ro", true);
  materialize_file(store, single, dir / "ro");
  EXPECT_EQ(platform::read_file(dir / "ro"), content);
}

TEST_F(MaterializeTest, SameChunkTwiceIsNeededOnceAndWrittenTwice) {
  Bytes part = random_bytes(5000, 3);
  ChunkRef ref = put(part, 0);
  FileManifest m;
  m.total_size = 10000;
  m.chunks = {ref, {ref.chunk_id, 5000, 5000}};
  materialize_file(store, m, dir / "twice");
  Bytes expected = part;
  expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(platform::read_file(dir / "twice"), expected);
}

TEST_F(MaterializeTest, SmallestMissingIdIsReportedBeforeAnythingIsCreated) {
  Bytes a = bytes_of("chunk a"), b = bytes_of("chunk b!");
  ObjectId ia = chunk_hash(a), ib = chunk_hash(b);
  ObjectId small = std::min(ia, ib), large = std::max(ia, ib);
  FileManifest m;
  m.total_size = a.size() + b.size();
  // Larger id first in the list: the error still names the smaller one.
  Bytes& first = large == ia ? a : b;
  Bytes& second = large == ia ? b : a;
  m.chunks = {{large, 0, uint32_t(first.size())}, {small, first.size(), uint32_t(second.size())}};
  fs::path target = dir / "new" / "f";
  EXPECT_EQ(store_error_of([&] { materialize_file(store, m, target); }),
            "Missing chunk '" + small.to_hex() + "' in local cache (network hydration required)");
  EXPECT_FALSE(fs::exists(dir / "new"));

  // A fetch receives the sorted, distinct missing ids once; a chunk it does not supply
  // is then the error.
  std::vector<std::vector<ObjectId>> calls;
  auto fetch_only_small = [&](std::span<const ObjectId> ids, const ChunkStore& s) {
    calls.emplace_back(ids.begin(), ids.end());
    Bytes& data = small == ia ? a : b;
    put_chunk(s, small, ChunkCodec::None, uint32_t(data.size()), data);
  };
  EXPECT_EQ(store_error_of([&] { ensure_chunks_present(store, m, fetch_only_small); }),
            "Missing chunk '" + large.to_hex() + "' in local cache (network hydration required)");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<ObjectId>{small, large}));

  auto fetch_large = [&](std::span<const ObjectId> ids, const ChunkStore& s) {
    put_chunk(s, large, ChunkCodec::None, uint32_t(first.size()), first);
  };
  materialize_file(store, m, target, fetch_large);
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(platform::read_file(target), expected);
}

TEST_F(MaterializeTest, InvalidManifestIsCoreError) {
  FileManifest m;
  m.total_size = 5;
  try {
    ensure_chunks_present(store, m);
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::Core);
    EXPECT_EQ(e.message(), "Core engine error: Serialization error: Invalid manifest size");
  }
}

TEST_F(MaterializeTest, LengthDifferingFromManifestFailsTheRebuild) {
  Bytes a = bytes_of("abc"), b = bytes_of("defg");
  ChunkRef ra = put(a, 0), rb = put(b, 3);
  FileManifest m;
  m.total_size = 8;
  m.chunks = {ra, {rb.chunk_id, 3, 5}};  // valid extents, but b holds 4 bytes
  EXPECT_NO_THROW(validate_manifest(m));
  EXPECT_EQ(store_error_of([&] { materialize_file(store, m, dir / "f"); }),
            "Corrupt object: Chunk length differs from manifest");
}

// A failed chunk fails the rebuild and leaves the target pre-sized. Which failures are
// met depends on the workers' order (none starts a chunk after a failure); the one
// reported is always a real one.
TEST_F(MaterializeTest, FailedChunkFailsTheRebuild) {
  Bytes content = random_bytes(40 * 4096, 5);
  FileManifest m = store_file(content, 4096);
  for (size_t i = 0; i < m.chunks.size(); ++i)
    test::write_raw_file(loose_chunk_path(store, m.chunks[i].chunk_id),
                         i % 2 ? bytes_of("QZC") : test::loose_file(2, 4096, content));
  for (int round = 0; round < 5; ++round) {
    std::string error = store_error_of([&] { materialize_file(store, m, dir / "f"); });
    EXPECT_TRUE(error == "Core engine error: Compression error: Unknown compression tag byte: 2" ||
                error == "Corrupt object: Invalid QZCK chunk header")
        << error;
  }
  EXPECT_EQ(fs::file_size(dir / "f"), content.size());

  // One damaged chunk in the middle is found whatever order the workers take.
  FileManifest m2 = store_file(random_bytes(40 * 4096, 6), 4096);
  test::write_raw_file(loose_chunk_path(store, m2.chunks[23].chunk_id), bytes_of("QZC"));
  EXPECT_EQ(store_error_of([&] { materialize_file(store, m2, dir / "g"); }),
            "Corrupt object: Invalid QZCK chunk header");
}

TEST(MakeWritable, LeavesLinksAndMissingPathsAlone) {
  qz::test::TempDir dir;
  test::write_raw_file(dir / "f", bytes_of("x"));
  platform::set_readonly(dir / "f", true);
  fs::create_symlink(dir / "f", dir / "link");
  make_writable(dir / "link");
  EXPECT_TRUE(platform::is_readonly(dir / "f"));
  make_writable(dir / "missing");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  make_writable(dir / "f");
  EXPECT_FALSE(platform::is_readonly(dir / "f"));
}

}  // namespace
}  // namespace qz::store
