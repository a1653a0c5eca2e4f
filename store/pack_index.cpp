/*
 * Finds one chunk id in the bytes of a pack index by binary search over fixed-size entries. Header
 * and claimed count are checked first, which keeps every later entry access inside the span. The
 * entries' sort order is relied on, not verified.
 */
#include "store/pack_index.hpp"

#include <cstring>

namespace qz::store {

namespace {

constexpr char kIndexMagic[8] = {'Q', 'Z', 'I', 'D', 'X', '0', '0', '1'};
constexpr size_t kIndexHeaderLen = 12;
constexpr size_t kEntryLen = 49;

template <typename T>
T get_le(const std::byte* in) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= T(uint8_t(in[i])) << (8 * i);
  return v;
}

}  // namespace

std::optional<PackIndexEntry> search_pack_index(std::span<const std::byte> bytes,
                                                const ObjectId& id) {
  if (bytes.size() < kIndexHeaderLen) return std::nullopt;
  if (std::memcmp(bytes.data(), kIndexMagic, sizeof kIndexMagic) != 0) return std::nullopt;
  uint64_t count = get_le<uint32_t>(bytes.data() + 8);
  // Dividing avoids multiplying an unchecked count: 110 bytes leave 98 after the header, room for
  // 2 entries. Extra bytes at the end are accepted.
  if ((bytes.size() - kIndexHeaderLen) / kEntryLen < count) return std::nullopt;

  const std::byte* entries = bytes.data() + kIndexHeaderLen;
  uint64_t low = 0, high = count;
  // If present, the id lies in the half-open range from low to high; an empty index skips the
  // loop.
  while (low < high) {
    uint64_t middle = low + (high - low) / 2;
    const std::byte* entry = entries + middle * kEntryLen;
    // memcmp compares unsigned bytes, first byte first, the same order as ObjectId's.
    int order = std::memcmp(entry, id.bytes.data(), id.bytes.size());
    if (order > 0) {
      high = middle;
    } else if (order < 0) {
      low = middle + 1;
    } else {
      PackIndexEntry found;
      found.codec = parse_compression(uint8_t(entry[48]));
      found.offset = get_le<uint64_t>(entry + 32);
      found.stored_len = get_le<uint32_t>(entry + 40);
      found.raw_len = get_le<uint32_t>(entry + 44);
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace qz::store
