/*
 * Checks the byte layout of an encoded FileManifest, the error text for malformed records, and the
 * rules a manifest must meet. Small manifests are built from lists of offset and length, encoded,
 * then cut short or patched at fixed positions before they are decoded. Validation is a separate
 * call, so the rule table hands it manifests directly, without a trip through the encoder.
 */
#include "store/manifest.hpp"

#include <gtest/gtest.h>

#include "store/core_error.hpp"

namespace qz::store {
namespace {

ObjectId id_of(uint8_t n) {
  ObjectId id;
  id.bytes.fill(n);
  return id;
}

// Chunks get the ids id_of(1), id_of(2) and so on, in list order. The total is taken as given and
// not summed from the lengths, so a test can state a wrong one.
FileManifest manifest_of(uint64_t total, std::vector<std::pair<uint64_t, uint32_t>> extents) {
  FileManifest m;
  m.total_size = total;
  uint8_t n = 1;
  for (auto [offset, len] : extents) m.chunks.push_back({id_of(n++), offset, len});
  return m;
}

// Turns the outcome of a call into text that a table can compare. An exception of another type is
// not caught here and fails the test.
template <typename F>
std::string core_error_of(F&& f) {
  try {
    f();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), CoreError::Kind::Serialization);
    return e.message();
  }
  return "<no error>";
}

TEST(Manifest, RoundTripsAndKeepsFields) {
  FileManifest m = manifest_of(7, {{0, 3}, {3, 4}});
  m.strategy = ChunkingStrategy::ContentDefined;
  m.full_content_hash.fill(0x5a);
  auto record = encode_manifest(m);
  // The fixed part holds 8 bytes of size, 32 of hash, 4 of strategy and 8 of count. Each chunk
  // adds a 32-byte id, an 8-byte offset and a 4-byte length, so this record has 140 bytes.
  ASSERT_EQ(record.size(), 52u + 44 * 2);
  FileManifest back = decode_manifest(record);
  EXPECT_EQ(back.total_size, 7u);
  EXPECT_EQ(back.full_content_hash, m.full_content_hash);
  EXPECT_EQ(back.strategy, ChunkingStrategy::ContentDefined);
  ASSERT_EQ(back.chunks.size(), 2u);
  EXPECT_EQ(back.chunks[1].chunk_id, id_of(2));
  EXPECT_EQ(back.chunks[1].offset, 3u);
  EXPECT_EQ(back.chunks[1].raw_len, 4u);
}

TEST(Manifest, DecodeErrors) {
  auto two = encode_manifest(manifest_of(7, {{0, 3}, {3, 4}}));
  auto cut = [&](size_t n) {
    return std::vector<std::byte>(two.begin(), two.begin() + ptrdiff_t(n));
  };
  auto with_strategy = [&](uint8_t s) {
    auto r = two;
    // The strategy follows the size and the hash, so its low byte is at 8 + 32 = 40.
    r[40] = std::byte(s);
    return r;
  };
  auto extra = two;
  extra.push_back(std::byte(0));
  auto huge_count = encode_manifest(manifest_of(0, {}));
  // Byte 51 is the top byte of the little-endian count. Decoding has to fail on the first absent
  // id byte; reserving room for the claimed count first would raise a different exception.
  huge_count[51] = std::byte(0x7f);  // claims ~2^63 entries

  // The additional figure is what the current read lacks: 5 bytes of an 8-byte size lack 3. The
  // hash and the ids are read byte by byte, so a cut inside one lacks 1 however much of it is
  // gone.
  const std::pair<std::vector<std::byte>, std::string> cases[] = {
      {{}, "Serialization error: UnexpectedEnd { additional: 8 }"},
      {cut(5), "Serialization error: UnexpectedEnd { additional: 3 }"},
      {cut(20), "Serialization error: UnexpectedEnd { additional: 1 }"},  // inside the hash
      {cut(42), "Serialization error: UnexpectedEnd { additional: 2 }"},  // strategy
      {cut(46), "Serialization error: UnexpectedEnd { additional: 6 }"},  // count
      {cut(50), "Serialization error: UnexpectedEnd { additional: 2 }"},
      {cut(52 + 10), "Serialization error: UnexpectedEnd { additional: 1 }"},       // an id
      {cut(52 + 44 + 40), "Serialization error: UnexpectedEnd { additional: 4 }"},  // raw_len
      {cut(two.size() - 1), "Serialization error: UnexpectedEnd { additional: 1 }"},
      {extra, "Serialization error: Trailing bytes in QZ record"},
      {with_strategy(2),
       "Serialization error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {huge_count, "Serialization error: UnexpectedEnd { additional: 1 }"},
  };
  for (const auto& [record, message] : cases)
    EXPECT_EQ(core_error_of([&] { decode_manifest(record); }), message) << record.size();
  EXPECT_EQ(decode_manifest(with_strategy(1)).strategy, ChunkingStrategy::ContentDefined);
}

TEST(Manifest, EmptyRecordOf52Bytes) {
  auto record = encode_manifest(manifest_of(0, {}));
  ASSERT_EQ(record.size(), 52u);
  FileManifest m = decode_manifest(record);
  EXPECT_TRUE(m.chunks.empty());
  EXPECT_NO_THROW(validate_manifest(m));
  m.total_size = 5;
  EXPECT_EQ(core_error_of([&] { validate_manifest(m); }),
            "Serialization error: Invalid manifest size");
}

TEST(Manifest, ValidationRules) {
  const std::string extent = "Serialization error: Invalid chunk extent";
  const std::string size = "Serialization error: Invalid manifest size";
  const uint32_t max = 1048576;
  // An empty message means the manifest is valid. Each offset must equal the sum of the lengths
  // before it: after {0, 3} the next offset is 3, so 4 leaves a gap and 2 overlaps. A zero length
  // passes only as the sole extent.
  const std::pair<FileManifest, std::string> cases[] = {
      {manifest_of(0, {{0, 0}}), ""},
      {manifest_of(max, {{0, max}}), ""},
      {manifest_of(max + 1ull, {{0, max + 1}}), extent},
      {manifest_of(0, {{5, 0}}), extent},
      {manifest_of(5, {{5, 5}}), extent},
      {manifest_of(3, {{0, 3}}), ""},
      {manifest_of(4, {{0, 3}}), size},
      {manifest_of(7, {{0, 3}, {3, 4}}), ""},
      {manifest_of(2 * uint64_t(max), {{0, max}, {max, max}}), ""},
      {manifest_of(3, {{0, 3}, {3, 0}}), extent},
      {manifest_of(3, {{0, 0}, {0, 3}}), extent},
      {manifest_of(7, {{0, 3}, {4, 4}}), extent},  // gap
      {manifest_of(7, {{0, 3}, {2, 4}}), extent},  // overlap
      {manifest_of(7, {{1, 3}, {4, 4}}), extent},
      {manifest_of(max + 1ull, {{0, 1}, {1, max}}), ""},
      {manifest_of(max + 2ull, {{0, 1}, {1, max + 1}}), extent},
      // Extents are checked entry by entry before the size.
      {manifest_of(99, {{0, 3}, {9, 4}}), extent},
      {manifest_of(8, {{0, 3}, {3, 4}}), size},
  };
  for (const auto& [m, message] : cases) {
    if (message.empty())
      EXPECT_NO_THROW(validate_manifest(m)) << m.total_size;
    else
      EXPECT_EQ(core_error_of([&] { validate_manifest(m); }), message) << m.total_size;
  }
}

}  // namespace
}  // namespace qz::store
