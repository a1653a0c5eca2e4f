// Feeds arbitrary bytes to the pack index search. The first byte picks the id searched
// for: one of the index's own entries (so that hits are reached) or the id written after
// the index. A search may fail only with CoreError and a hit carries a known codec;
// in an index whose ids are strictly ascending every entry is found with its own fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "store/core_error.hpp"
#include "store/pack_index.hpp"

using namespace qz::store;

namespace {

constexpr size_t kHeaderLen = 12;
constexpr size_t kEntryLen = 49;

ObjectId id_at(std::span<const std::byte> bytes) {
  ObjectId id;
  std::memcpy(id.bytes.data(), bytes.data(), id.bytes.size());
  return id;
}

void check_hit(std::span<const std::byte> index, const ObjectId& id) {
  std::optional<PackIndexEntry> found;
  try {
    found = search_pack_index(index, id);
  } catch (const CoreError& e) {
    if (e.kind() != CoreError::Kind::Compression) std::abort();
    return;
  }
  if (found && uint8_t(found->codec) > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto bytes = std::as_bytes(std::span(data + 1, size - 1));
  size_t entries = bytes.size() >= kHeaderLen ? (bytes.size() - kHeaderLen) / kEntryLen : 0;
  if (data[0] < 128 && entries > 0) {
    check_hit(bytes, id_at(bytes.subspan(kHeaderLen + (data[0] % entries) * kEntryLen)));
  } else if (bytes.size() >= 32) {
    check_hit(bytes.first(bytes.size() - 32), id_at(bytes.last(32)));
  } else {
    check_hit(bytes, ObjectId{});
  }

  // A well-formed index: every entry is found, with its own fields.
  if (bytes.size() < kHeaderLen || std::memcmp(bytes.data(), "QZIDX001", 8) != 0) return 0;
  uint32_t count = 0;
  for (int i = 0; i < 4; ++i) count |= uint32_t(uint8_t(bytes[8 + i])) << (8 * i);
  if (count > entries) return 0;
  for (uint32_t i = 1; i < count; ++i) {
    auto prev = bytes.subspan(kHeaderLen + (i - 1) * kEntryLen, 32);
    auto next = bytes.subspan(kHeaderLen + i * kEntryLen, 32);
    if (std::memcmp(prev.data(), next.data(), 32) >= 0) return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    auto entry = bytes.subspan(kHeaderLen + i * kEntryLen, kEntryLen);
    if (uint8_t(entry[48]) > 1) continue;
    auto found = search_pack_index(bytes, id_at(entry));
    if (!found) std::abort();
    uint64_t offset = 0;
    for (int b = 0; b < 8; ++b) offset |= uint64_t(uint8_t(entry[32 + b])) << (8 * b);
    if (found->offset != offset || uint8_t(found->codec) != uint8_t(entry[48])) std::abort();
  }
  return 0;
}
