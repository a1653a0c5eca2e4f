// How a chunk's payload is stored: the raw bytes (tag 0) or one zstd frame (tag 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "store/scratch_buffer.hpp"

struct ZSTD_DCtx_s;

namespace qz::store {

using Bytes = std::vector<std::byte>;

// Raw length and stored payload of a chunk are each at most this many bytes.
inline constexpr uint32_t kMaxChunkSize = 1048576;

enum class ChunkCodec : uint8_t { None = 0, Zstd = 1 };

// Throws CoreError::Compression "Unknown compression tag byte: {}" for other tags.
ChunkCodec parse_compression(uint8_t tag);

// The raw bytes of a payload; throws CoreError::Compression when the payload does not
// decode to exactly `raw_len` bytes.
Bytes decode_payload(ChunkCodec codec, std::span<const std::byte> payload, uint32_t raw_len);
// The same, taking over the buffer of a raw payload instead of copying it.
Bytes decode_payload(ChunkCodec codec, Bytes&& payload, uint32_t raw_len);

// decode_payload for a caller that only looks at the bytes: a raw payload is returned as
// it is, a zstd one is decoded into a buffer and a zstd context that the decoder keeps
// from call to call (no zero-filling, no allocation once it has grown). The result is
// valid until the next call. Same checks and errors as decode_payload. One thread each.
class PayloadDecoder {
 public:
  PayloadDecoder() = default;
  ~PayloadDecoder();
  PayloadDecoder(const PayloadDecoder&) = delete;
  PayloadDecoder& operator=(const PayloadDecoder&) = delete;

  std::span<const std::byte> decode(ChunkCodec codec, std::span<const std::byte> payload,
                                    uint32_t raw_len);

 private:
  ScratchBuffer out_;
  ZSTD_DCtx_s* zstd_ = nullptr;
};

}  // namespace qz::store
