/*
 * Reads one chunk and returns a view of its verified bytes. read() handles re-entry and compares
 * the length with the manifest, while read_verified() picks the source: get_chunk when the store
 * has a cache or only packs can hold the chunk, otherwise the loose file, which is loaded whole,
 * parsed, decoded and hashed. The view may lie in file_, in the decoder's buffer or in copied_,
 * which later reads reuse.
 */
#include "store/chunk_reader.hpp"

#include <cstring>

#include "store/chunk_hash.hpp"
#include "store/store_error.hpp"

namespace qz::store {

namespace {

constexpr size_t kHeaderLen = 9;
// A well-formed loose file is at most this long; one more byte of room shows the end
// of the file without a second buffer.
constexpr size_t kFirstReadLen = kHeaderLen + kMaxChunkSize + 1;

// Built byte by byte, so the host's byte order does not matter: 00 00 10 00 gives 1048576.
uint32_t get_u32le(const std::byte* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(in[i]) << (8 * i);
  return v;
}

}  // namespace

size_t ChunkReader::read_loose(platform::File& file) {
  size_t filled = 0;
  file_.reserve(kFirstReadLen);
  while (true) {
    if (filled == file_.capacity()) file_.grow(file_.capacity() * 2, filled);  // damaged: long
    size_t n = file.read_some(std::span(file_.data() + filled, file_.capacity() - filled));
    // A short read does not mean the end of the file; only a read of zero bytes does.
    if (n == 0) return filled;
    filled += n;
  }
}

std::span<const std::byte> ChunkReader::read_verified(const ChunkStore& store, const ObjectId& id) {
  // get_chunk looks in the cache and fills it; reading the file directly would bypass both.
  if (store.cache) {
    copied_ = get_chunk(store, id);
    return copied_;
  }
  std::filesystem::path path = loose_chunk_path(store, id);
  std::optional<platform::File> file;
  size_t length = 0;
  try {
    file = platform::File::open_read_existing(path);
    if (file) length = read_loose(*file);
  } catch (const IoError& e) {
    // As for the store's own reader: an error only counts when the file is there.
    if (platform::metadata_readable(path)) throw StoreError(e);
  }
  if (!file) {
    if (!store.pack_folder) throw StoreError::missing_chunk(id);
    copied_ = get_chunk(store, id);
    return copied_;
  }
  file->close();

  const std::byte* header = file_.data();
  if (length < kHeaderLen || std::memcmp(header, "QZCK", 4) != 0)
    throw StoreError::corrupt_object("Invalid QZCK chunk header");
  ChunkCodec codec;
  try {
    codec = parse_compression(uint8_t(header[4]));
  } catch (const CoreError& e) {
    throw StoreError(e);
  }
  uint32_t raw_len = get_u32le(header + 5);
  // Must come before decoding, which reserves raw_len bytes for a zstd payload.
  if (raw_len > kMaxChunkSize) throw StoreError::corrupt_object("Invalid stored chunk length");
  std::span<const std::byte> payload(file_.data() + kHeaderLen, length - kHeaderLen);

  std::span<const std::byte> data;
  try {
    data = decoder_.decode(codec, payload, raw_len);
  } catch (const CoreError& e) {
    throw StoreError(e);
  }
  ObjectId actual = chunk_hash(data);
  if (actual != id) throw StoreError(CoreError::integrity_mismatch(id.to_hex(), actual.to_hex()));
  return data;
}

std::span<const std::byte> ChunkReader::read(const ChunkStore& store, const ChunkRef& ref) {
  if (busy_) {
    if (!nested_) nested_ = std::make_unique<ChunkReader>();
    return nested_->read(store, ref);
  }
  busy_ = true;
  // Clears busy_ on exceptions too; otherwise one failed chunk would send later reads to nested_
  // for good.
  struct Release {
    bool& busy;
    ~Release() { busy = false; }
  } release{busy_};
  std::span<const std::byte> data = read_verified(store, ref.chunk_id);
  // The hash proves the bytes but not the length the manifest states for them.
  if (data.size() != ref.raw_len)
    throw StoreError::corrupt_object("Chunk length differs from manifest");
  return data;
}

}  // namespace qz::store
