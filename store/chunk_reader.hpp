// Reading the chunks of a rebuild: the same checks and errors as read_chunk_for_ref
// (header, stored length, decoding, integrity, length against the manifest), but into
// buffers and a zstd context that one thread reuses from chunk to chunk, with no copy of
// a raw payload and no zero-filling. Each thread needs a reader of its own.
#pragma once

#include <memory>
#include <span>

#include "platform/file.hpp"

#include "store/chunk_store.hpp"
#include "store/manifest.hpp"
#include "store/scratch_buffer.hpp"

namespace qz::store {

class ChunkReader {
 public:
  ChunkReader() = default;
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The chunk's verified raw bytes, valid until the next call on this reader. Throws
  // StoreError as read_chunk_for_ref does.
  std::span<const std::byte> read(const ChunkStore& store, const ChunkRef& ref);

 private:
  std::span<const std::byte> read_verified(const ChunkStore& store, const ObjectId& id);
  // The whole loose file into file_; its length.
  size_t read_loose(platform::File& file);

  // A read can wait for the pool (hashing a large chunk on several threads), and a waiting
  // thread may take up another job that reads with the same reader: that read goes to a
  // reader of its own, so the bytes of the suspended one stay intact.
  bool busy_ = false;
  std::unique_ptr<ChunkReader> nested_;
  ScratchBuffer file_;
  PayloadDecoder decoder_;
  Bytes copied_;  // a chunk read from a pack or the store's cache
};

}  // namespace qz::store
