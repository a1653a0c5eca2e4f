#include "store/pack.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "store/store_error.hpp"

namespace qz::store {

namespace fs = std::filesystem;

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

// Searches one mapped index; nothing when it is skipped or does not hold the id.
std::optional<PackLocation> search_index(const fs::path& index_path, const ObjectId& id) {
  uint64_t length;
  {
    platform::File file = platform::File::open_read(index_path);
    length = file.size();
  }
  if (length < kIndexHeaderLen) return std::nullopt;
  platform::MappedFile map(index_path);
  auto bytes = map.bytes();
  if (bytes.size() < kIndexHeaderLen) return std::nullopt;  // shrank since its size was read
  if (std::memcmp(bytes.data(), kIndexMagic, sizeof kIndexMagic) != 0) return std::nullopt;
  uint64_t count = get_le<uint32_t>(bytes.data() + 8);
  if ((bytes.size() - kIndexHeaderLen) / kEntryLen < count) return std::nullopt;

  const std::byte* entries = bytes.data() + kIndexHeaderLen;
  uint64_t low = 0, high = count;
  while (low < high) {
    uint64_t middle = low + (high - low) / 2;
    const std::byte* entry = entries + middle * kEntryLen;
    int order = std::memcmp(entry, id.bytes.data(), id.bytes.size());
    if (order > 0) {
      high = middle;
    } else if (order < 0) {
      low = middle + 1;
    } else {
      PackLocation location;
      location.codec = parse_compression(uint8_t(entry[48]));
      location.data_file = index_path;
      location.data_file.replace_extension("qzpack");
      location.offset = get_le<uint64_t>(entry + 32);
      location.stored_len = get_le<uint32_t>(entry + 40);
      location.raw_len = get_le<uint32_t>(entry + 44);
      return location;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PackLocation> find_in_packs(const fs::path& pack_folder, const ObjectId& id) {
  if (!platform::metadata_readable(pack_folder)) return std::nullopt;
  try {
    for (const fs::path& path : platform::list_folder(pack_folder)) {
      if (path.extension() != ".qzidx") continue;
      if (auto hit = search_index(path, id)) return hit;
    }
  } catch (const IoError& e) {
    throw StoreError(e);
  } catch (const CoreError& e) {
    throw StoreError(e);
  }
  return std::nullopt;
}

std::optional<StoredChunk> read_pack_entry(const fs::path& pack_folder, const ObjectId& id) {
  auto location = find_in_packs(pack_folder, id);
  if (!location) return std::nullopt;
  platform::MappedFile map;
  try {
    map = platform::MappedFile(location->data_file);
  } catch (const IoError& e) {
    throw StoreError(e);
  }
  uint64_t end;
  if (__builtin_add_overflow(location->offset, uint64_t(location->stored_len), &end))
    throw StoreError::corrupt_object("Pack offset overflow");
  auto bytes = map.bytes();
  if (end > bytes.size())
    throw StoreError::corrupt_object(
        fmt::format("Pack slice out of bounds in {}", display_path(location->data_file)));
  StoredChunk stored;
  stored.codec = location->codec;
  stored.raw_len = location->raw_len;
  stored.payload.assign(bytes.begin() + ptrdiff_t(location->offset),
                        bytes.begin() + ptrdiff_t(end));
  return stored;
}

}  // namespace qz::store
