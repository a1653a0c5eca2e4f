#include "store_input.hpp"

#include <zstd.h>

#include <algorithm>
#include <span>
#include <vector>

#include "platform/file.hpp"
#include "store/chunk_codec.hpp"
#include "store/chunk_hash.hpp"

namespace qz::bench {

using namespace qz::store;

FileManifest store_file(const ChunkStore& store, const std::filesystem::path& path) {
  std::vector<std::byte> content = platform::read_file(path);
  FileManifest m;
  m.total_size = content.size();
  std::vector<std::byte> frame(ZSTD_compressBound(kMaxChunkSize));
  for (size_t off = 0; off < content.size(); off += kMaxChunkSize) {
    auto chunk =
        std::span(content).subspan(off, std::min<size_t>(kMaxChunkSize, content.size() - off));
    ObjectId id = chunk_hash(chunk);
    size_t n = ZSTD_compress(frame.data(), frame.size(), chunk.data(), chunk.size(), 3);
    if (!ZSTD_isError(n) && n < chunk.size())
      put_chunk(store, id, ChunkCodec::Zstd, uint32_t(chunk.size()), std::span(frame).first(n));
    else
      put_chunk(store, id, ChunkCodec::None, uint32_t(chunk.size()), chunk);
    m.chunks.push_back({id, off, uint32_t(chunk.size())});
  }
  return m;
}

}  // namespace qz::bench
