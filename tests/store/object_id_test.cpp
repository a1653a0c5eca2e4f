/*
 * Checks the text form, order and hashing of ObjectId, and then how chunk ids are computed from
 * data. The parser is tried on accepted and refused spellings of one id. Chunk hashes are compared
 * with digests from the BLAKE3 library's serial interface, which acts as the reference for both
 * chunk_hash and the tree hasher beneath it.
 */
#include "store/object_id.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "blake3.h"
#include "store/blake3_tree.hpp"
#include "store/chunk_hash.hpp"
#include "store/core_error.hpp"
#include "store_fixtures.hpp"

namespace qz::store {
namespace {

const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ObjectId, ParsesAndRefusesTexts) {
  std::string upper = kHex;
  for (auto& c : upper) c = char(toupper(c));
  // Outer white space is dropped and upper case is accepted, but 64 hex digits must remain. The
  // last row keeps the length at 64, so it is the plus sign itself that is refused.
  const std::pair<std::string, bool> cases[] = {
      {kHex, true},
      {"  " + kHex + "\n", true},
      {"\t" + kHex + "\r\n", true},
      {"\u3000" + kHex + "\u00a0", true},  // Unicode white space, not only ASCII
      {upper, true},
      {kHex.substr(0, 63), false},
      {kHex + "0", false},
      {kHex.substr(0, 62), false},
      {kHex + "00", false},
      {kHex.substr(0, 63) + "g", false},
      {kHex.substr(0, 31) + " " + kHex.substr(32), false},
      {"", false},
      {"+" + kHex.substr(1), false},
  };
  for (const auto& [text, ok] : cases) {
    if (ok) {
      EXPECT_EQ(parse_object_id(text).to_hex(), kHex) << text;
      continue;
    }
    try {
      parse_object_id(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const CoreError& e) {
      EXPECT_EQ(e.kind(), CoreError::Kind::InvalidHashHex);
      // The message quotes the text as it was passed in.
      EXPECT_EQ(e.message(), "Invalid object hash hex '" + text + "'");
    }
  }
}

TEST(ObjectId, TextFormsOrderAndHash) {
  ObjectId id = parse_object_id(kHex);
  EXPECT_EQ(id.short_hex(), "001122334455");
  EXPECT_EQ(id.debug(), "ObjectId(" + kHex + ")");
  ObjectId a, b;
  // The comparison relies on default ids being all zero: a starts with 1 and b with 0, so b sorts
  // first although its last byte is larger.
  a.bytes[0] = 1;
  b.bytes[31] = 0xff;
  EXPECT_LT(b, a);  // first byte most significant
  std::unordered_set<ObjectId> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

// Two updates in a row give the digest of prefix and data joined together. An empty prefix
// therefore gives the plain digest of the data.
std::array<uint8_t, 32> serial_blake3(std::span<const std::byte> prefix,
                                      std::span<const std::byte> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, prefix.data(), prefix.size());
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), 32);
  return out;
}

TEST(ChunkHash, IsPrefixedDigestOfEmptyData) {
  // Known value: BLAKE3 of the nine bytes "qz-chunk" + 0x00.
  const std::byte prefix[9] = {std::byte('q'), std::byte('z'), std::byte('-'),
                               std::byte('c'), std::byte('h'), std::byte('u'),
                               std::byte('n'), std::byte('k'), std::byte(0)};
  // With no data the digest still covers the nine prefix bytes, the closing zero byte included.
  EXPECT_EQ(chunk_hash({}).bytes, serial_blake3(prefix, {}));
  // A plain digest of the bytes is not a chunk id.
  auto data = test::bytes_of("abc");
  EXPECT_NE(chunk_hash(data).bytes, serial_blake3({}, data));
}

// The tree hasher must agree with the library's serial hasher on every shape of tree:
// partial last chunks, exact powers of two, one chunk past a power of two.
TEST(ChunkHash, ParallelTreeMatchesSerialDigest) {
  const std::byte prefix[9] = {std::byte('q'), std::byte('z'), std::byte('-'),
                               std::byte('c'), std::byte('h'), std::byte('u'),
                               std::byte('n'), std::byte('k'), std::byte(0)};
  // BLAKE3 splits its input into chunks of 1024 bytes, and the 9 prefix bytes count as input. So
  // 1015 bytes of data fill one chunk exactly (1015 + 9 = 1024), and 1016 start a second. Likewise
  // 262144 - 9 ends on a power of two and 262144 - 8 goes one byte past it.
  const size_t sizes[] = {0,      1,           1015,       1016,        1017,
                          2039,   2040,        4096,       65536 + 5,   131071,
                          131072, 131073,      131072 - 9, 262144 - 9,  262144 - 8,
                          524288, 1048576 - 9, 1048576,    1048576 + 1, 3 * 131072 + 1000,
                          2500000};
  for (size_t n : sizes) {
    auto data = test::random_bytes(n, uint32_t(n));
    auto expected = serial_blake3(prefix, data);
    auto u8 = [](std::span<const std::byte> s) {
      return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(blake3_tree_hash(u8(prefix), u8(data)), expected) << n;
    EXPECT_EQ(chunk_hash(data).bytes, expected) << n;
    // Without the prefix the boundaries move, so here it is sizes such as 4096 and 131072 that end
    // exactly on a power of two.
    EXPECT_EQ(blake3_tree_hash({}, u8(data)), serial_blake3({}, data)) << n;
  }
}

}  // namespace
}  // namespace qz::store
