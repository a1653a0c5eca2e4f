/*
 * Looks up a chunk in a folder of packs and copies out its stored payload. Each index file is
 * searched in turn until one holds the id; the hit names the data file and the slice to take from
 * it. That slice comes from the index, so it is checked against the data file's real size before
 * anything is copied. The payload is returned as stored, together with the codec and raw length.
 */
#include "store/pack.hpp"

#include <fmt/format.h>

#include "platform/file.hpp"
#include "store/pack_index.hpp"
#include "store/store_error.hpp"

namespace qz::store {

namespace fs = std::filesystem;

namespace {

constexpr size_t kIndexHeaderLen = 12;

// Searches one mapped index; nothing when it is skipped or does not hold the id.
std::optional<PackLocation> search_index(const fs::path& index_path, const ObjectId& id) {
  uint64_t length;
  {
    platform::File file = platform::File::open_read(index_path);
    length = file.size();
  }
  if (length < kIndexHeaderLen) return std::nullopt;
  platform::MappedFile map(index_path);
  // The file may have shrunk since its size was read; the search checks the bytes.
  auto found = search_pack_index(map.bytes(), id);
  if (!found) return std::nullopt;
  PackLocation location;
  location.data_file = index_path;
  // The data file shares the index's stem: "a.qzidx" leads to "a.qzpack".
  location.data_file.replace_extension("qzpack");
  location.offset = found->offset;
  location.stored_len = found->stored_len;
  location.raw_len = found->raw_len;
  location.codec = found->codec;
  return location;
}

}  // namespace

std::optional<PackLocation> find_in_packs(const fs::path& pack_folder, const ObjectId& id) {
  // A folder that cannot be examined counts as holding no packs, not as an error.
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
  // Without this check a huge offset could wrap to a small end and pass the bounds test below.
  if (__builtin_add_overflow(location->offset, uint64_t(location->stored_len), &end))
    throw StoreError::corrupt_object("Pack offset overflow");
  auto bytes = map.bytes();
  // Offset 100 with length 40 needs at least 140 mapped bytes. As the sum did not wrap, the offset
  // is within bounds too.
  if (end > bytes.size())
    throw StoreError::corrupt_object(
        fmt::format("Pack slice out of bounds in {}", display_path(location->data_file)));
  StoredChunk stored;
  stored.codec = location->codec;
  stored.raw_len = location->raw_len;
  // Copied, because the mapping ends with this function.
  stored.payload.assign(bytes.begin() + ptrdiff_t(location->offset),
                        bytes.begin() + ptrdiff_t(end));
  return stored;
}

}  // namespace qz::store
