#include "store/chunk_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>
#include <zstd.h>

#include "platform/environment.hpp"
#include "platform/file.hpp"
#include "store/chunk_hash.hpp"
#include "store/pack.hpp"
#include "store/store_error.hpp"

namespace qz::store {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'Q', 'Z', 'C', 'K'};
constexpr size_t kHeaderLen = 9;
// Payloads up to this size are written together with the header in one write.
constexpr size_t kSingleWriteMax = 8192;
// No stored payload of a chunk of at most kMaxChunkSize bytes can be longer than zstd's
// bound for that size; a longer loose file is refused from its size, before it is read.
constexpr size_t kMaxLoosePayload = ZSTD_COMPRESSBOUND(kMaxChunkSize);
constexpr uint64_t kMaxLooseFileLen = kHeaderLen + kMaxLoosePayload;

// Shared by every thread of the process; together with the process id and the chunk
// id it makes temporary names unique on the machine.
std::atomic<uint64_t> temp_counter{0};

void put_u32le(std::byte* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = std::byte(v >> (8 * i));
}

uint32_t get_u32le(const std::byte* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(in[i]) << (8 * i);
  return v;
}

}  // namespace

ChunkStore open_store(const fs::path& root, const std::optional<fs::path>& pack_folder) {
  try {
    platform::create_folders(root);
    platform::create_folders(root / "tmp");
    if (pack_folder) platform::create_folders(*pack_folder);
  } catch (const IoError& e) {
    throw StoreError(e);
  }
  return ChunkStore{root, pack_folder, nullptr};
}

fs::path loose_chunk_path(const ChunkStore& store, const ObjectId& id) {
  std::string hex = id.to_hex();
  return store.root / hex.substr(0, 2) / (hex + ".qzc");
}

bool has_chunk(const ChunkStore& store, const ObjectId& id) {
  if (platform::metadata_readable(loose_chunk_path(store, id))) return true;
  if (!store.pack_folder) return false;
  try {
    return find_in_packs(*store.pack_folder, id).has_value();
  } catch (const Error&) {
    return false;
  }
}

StoredChunk read_stored_chunk(const ChunkStore& store, const ObjectId& id) {
  fs::path path = loose_chunk_path(store, id);
  if (!platform::metadata_readable(path)) {
    if (store.pack_folder) {
      if (auto stored = read_pack_entry(*store.pack_folder, id)) return std::move(*stored);
    }
    throw StoreError::missing_chunk(id);
  }
  std::byte header[kHeaderLen];
  size_t header_len = 0;
  Bytes payload;
  try {
    platform::File file = platform::File::open_read(path);
    uint64_t size = file.size();
    if (size > kMaxLooseFileLen) throw StoreError::corrupt_object("Chunk exceeds maximum size");
    while (header_len < kHeaderLen) {
      size_t n = file.read_some(std::span(header).subspan(header_len));
      if (n == 0) break;
      header_len += n;
    }
    // The payload goes straight into its own buffer (no copy to strip the header). One
    // byte of spare room lets the final read see the end without growing the buffer,
    // which would copy the whole payload once more.
    size_t expected = size > kHeaderLen ? size_t(size - kHeaderLen) : 0;
    payload.resize(expected + 1);
    size_t filled = 0;
    while (true) {
      if (filled == payload.size()) {
        // The file grew since its size was read (or is a device that never ends): read
        // on, one byte past the bound at most.
        payload.resize(std::min<size_t>(payload.size() + 4096, kMaxLoosePayload + 1));
      }
      size_t n = file.read_some(std::span(payload).subspan(filled));
      if (n == 0) break;
      filled += n;
    }
    if (filled > kMaxLoosePayload) throw StoreError::corrupt_object("Chunk exceeds maximum size");
    payload.resize(filled);
  } catch (const IoError& e) {
    throw StoreError(e);
  }
  if (header_len < kHeaderLen || std::memcmp(header, kMagic, 4) != 0)
    throw StoreError::corrupt_object("Invalid QZCK chunk header");
  StoredChunk stored;
  try {
    stored.codec = parse_compression(uint8_t(header[4]));
  } catch (const CoreError& e) {
    throw StoreError(e);
  }
  stored.raw_len = get_u32le(header + 5);
  stored.payload = std::move(payload);
  return stored;
}

Bytes get_chunk(const ChunkStore& store, const ObjectId& id) {
  if (store.cache) {
    if (auto hit = store.cache->lookup(id)) return std::move(*hit);
  }
  StoredChunk stored = read_stored_chunk(store, id);
  if (stored.raw_len > kMaxChunkSize)
    throw StoreError::corrupt_object("Invalid stored chunk length");
  Bytes data;
  try {
    data = decode_payload(stored.codec, std::move(stored.payload), stored.raw_len);
  } catch (const CoreError& e) {
    throw StoreError(e);
  }
  ObjectId actual = chunk_hash(data);
  if (actual != id) throw StoreError(CoreError::integrity_mismatch(id.to_hex(), actual.to_hex()));
  if (store.cache) store.cache->insert(id, data);
  return data;
}

bool put_chunk(const ChunkStore& store, const ObjectId& id, ChunkCodec codec, uint32_t raw_len,
               std::span<const std::byte> payload) {
  if (raw_len > kMaxChunkSize || payload.size() > kMaxChunkSize)
    throw StoreError::corrupt_object("Chunk exceeds maximum size");
  // The decoded bytes are only hashed: a per-thread decoder saves a zero-filled buffer
  // and a zstd context per chunk.
  // A thread that waits for the pool while hashing may take up another put_chunk: that
  // one decodes with a decoder of its own.
  thread_local PayloadDecoder shared_decoder;
  thread_local bool shared_busy = false;
  std::optional<PayloadDecoder> own_decoder;
  PayloadDecoder* decoder = &shared_decoder;
  if (shared_busy)
    decoder = &own_decoder.emplace();
  else
    shared_busy = true;
  struct Release {
    bool owner;
    ~Release() {
      if (owner) shared_busy = false;
    }
  } release{decoder == &shared_decoder};
  std::span<const std::byte> data;
  try {
    data = decoder->decode(codec, payload, raw_len);
  } catch (const CoreError& e) {
    throw StoreError(e);
  }
  if (chunk_hash(data) != id) throw StoreError::corrupt_object("Invalid chunk ID");

  fs::path final_path = loose_chunk_path(store, id);
  if (platform::metadata_readable(final_path)) return false;

  std::byte header[kHeaderLen];
  std::memcpy(header, kMagic, 4);
  header[4] = std::byte(codec);
  put_u32le(header + 5, raw_len);

  fs::path temp_path;
  try {
    platform::create_folders(final_path.parent_path());
    uint64_t n = temp_counter.fetch_add(1) + 1;
    temp_path =
        store.root / "tmp" /
        fmt::format("chunk-{}-{}-{}.tmp", platform::current_process_id(), n, id.short_hex());
    platform::File file = platform::File::create_truncate(temp_path);
    if (payload.size() <= kSingleWriteMax) {
      std::byte buffer[kHeaderLen + kSingleWriteMax];
      std::memcpy(buffer, header, kHeaderLen);
      if (!payload.empty()) std::memcpy(buffer + kHeaderLen, payload.data(), payload.size());
      file.write_all(std::span(buffer, kHeaderLen + payload.size()));
    } else {
      file.write_all(header);
      file.write_all(payload);
    }
    file.close();
  } catch (const IoError& e) {
    throw StoreError(e);  // a partly written temporary file stays in <root>/tmp
  }

  try {
    platform::replace_file(temp_path, final_path);
    return true;
  } catch (const IoError& e) {
    platform::remove_file_quietly(temp_path);
    if (platform::metadata_readable(final_path)) return false;  // another writer won
    throw StoreError(e);
  }
}

}  // namespace qz::store
