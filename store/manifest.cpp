/*
 * Turns a file manifest into its fixed-width little-endian record and back, and checks that a
 * manifest's chunks line up. Decoding pulls fields in record order through a bounds-checked
 * cursor, so the order of the reads is the format and must mirror the encoder. Decoding checks the
 * form alone; whether extents are contiguous and add up is left to validate_manifest, which a
 * caller runs separately.
 */
#include "store/manifest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "store/chunk_codec.hpp"
#include "store/core_error.hpp"

namespace qz::store {

namespace {

// Room reserved up front, whatever count the record claims.
constexpr uint64_t kMaxReserved = 21845;

class Reader {
 public:
  explicit Reader(std::span<const std::byte> in) : in_(in) {}

  template <typename T>
  T integer() {
    // Checked before the cursor moves; an 8-byte read with 3 bytes left reports 5 additional.
    if (left() < sizeof(T)) unexpected_end(sizeof(T) - left());
    T v = 0;
    // Assembled byte by byte, lowest first, so the result depends on neither the host's byte order
    // nor alignment.
    for (size_t i = 0; i < sizeof(T); ++i) v |= T(uint8_t(in_[pos_ + i])) << (8 * i);
    pos_ += sizeof(T);
    return v;
  }

  // Digests are read byte by byte, so running out always lacks exactly one byte.
  std::array<uint8_t, 32> digest() {
    std::array<uint8_t, 32> out;
    for (auto& b : out) {
      if (left() == 0) unexpected_end(1);
      b = uint8_t(in_[pos_++]);
    }
    return out;
  }

  size_t left() const { return in_.size() - pos_; }

 private:
  [[noreturn]] static void unexpected_end(size_t additional) {
    throw CoreError::serialization(fmt::format("UnexpectedEnd {{ additional: {} }}", additional));
  }
  std::span<const std::byte> in_;
  size_t pos_ = 0;
};

void put_le(std::vector<std::byte>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(std::byte(v >> (8 * i)));
}

}  // namespace

FileManifest decode_manifest(std::span<const std::byte> record) {
  Reader r(record);
  FileManifest m;
  m.total_size = r.integer<uint64_t>();
  m.full_content_hash = r.digest();
  uint32_t strategy = r.integer<uint32_t>();
  // Must precede the cast, so that no value outside the two enumerators enters the manifest.
  if (strategy > 1)
    throw CoreError::serialization(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 2", strategy));
  m.strategy = ChunkingStrategy(strategy);
  uint64_t count = r.integer<uint64_t>();
  m.chunks.reserve(size_t(std::min(count, kMaxReserved)));
  // An inflated count ends at the first read past the record, which throws, so the loop is bounded
  // by the record's length.
  for (uint64_t i = 0; i < count; ++i) {
    ChunkRef ref;
    ref.chunk_id.bytes = r.digest();
    ref.offset = r.integer<uint64_t>();
    ref.raw_len = r.integer<uint32_t>();
    m.chunks.push_back(ref);
  }
  if (r.left() != 0) throw CoreError::serialization("Trailing bytes in QZ record");
  return m;
}

std::vector<std::byte> encode_manifest(const FileManifest& m) {
  std::vector<std::byte> out;
  // Fixed part 8 + 32 + 4 + 8 = 52 bytes; each chunk adds 32 + 8 + 4 = 44.
  out.reserve(52 + 44 * m.chunks.size());
  put_le(out, m.total_size, 8);
  for (uint8_t b : m.full_content_hash) out.push_back(std::byte(b));
  put_le(out, uint32_t(m.strategy), 4);
  put_le(out, m.chunks.size(), 8);
  for (const ChunkRef& ref : m.chunks) {
    for (uint8_t b : ref.chunk_id.bytes) out.push_back(std::byte(b));
    put_le(out, ref.offset, 8);
    put_le(out, ref.raw_len, 4);
  }
  return out;
}

void validate_manifest(const FileManifest& m) {
  const bool single = m.chunks.size() == 1;
  uint64_t sum = 0;
  for (const ChunkRef& ref : m.chunks) {
    bool len_ok = ref.raw_len <= kMaxChunkSize && (single || ref.raw_len >= 1);
    // The running sum is the offset the next chunk must have: lengths 100 and 50 need offsets 0
    // and 100, and a total of 150. Gaps, overlaps and reordering all fail here.
    if (ref.offset != sum || !len_ok) throw CoreError::serialization("Invalid chunk extent");
    sum += ref.raw_len;
  }
  if (m.total_size != sum) throw CoreError::serialization("Invalid manifest size");
}

}  // namespace qz::store
