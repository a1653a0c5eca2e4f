/*
 * Turns a codec tag and a stored payload back into raw bytes. A raw payload must have raw_len
 * bytes. A zstd payload gets exactly raw_len bytes of room, so longer output makes zstd report an
 * error, and shorter output is caught by comparing the counts. The free functions return owned
 * bytes, while PayloadDecoder returns a view.
 */
#include "store/chunk_codec.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include "store/core_error.hpp"

namespace qz::store {

ChunkCodec parse_compression(uint8_t tag) {
  switch (tag) {
    case 0:
      return ChunkCodec::None;
    case 1:
      return ChunkCodec::Zstd;
    default:
      throw CoreError::compression(fmt::format("Unknown compression tag byte: {}", tag));
  }
}

Bytes decode_payload(ChunkCodec codec, std::span<const std::byte> payload, uint32_t raw_len) {
  if (codec == ChunkCodec::None) {
    if (payload.size() != raw_len)
      throw CoreError::compression(
          fmt::format("Raw chunk length mismatch: expected {}, got {}", raw_len, payload.size()));
    return Bytes(payload.begin(), payload.end());
  }
  if (raw_len == 0) return {};
  // The buffer is sized from raw_len before anything is decoded, which is why get_chunk checks it
  // against kMaxChunkSize first.
  Bytes out(raw_len);
  size_t n = ZSTD_decompress(out.data(), out.size(), payload.data(), payload.size());
  if (ZSTD_isError(n)) throw CoreError::compression(ZSTD_getErrorName(n));
  if (n < raw_len)
    throw CoreError::compression(
        fmt::format("Decompressed chunk length mismatch: expected {}, got {}", raw_len, n));
  return out;
}

PayloadDecoder::~PayloadDecoder() {
  if (zstd_) ZSTD_freeDCtx(zstd_);
}

std::span<const std::byte> PayloadDecoder::decode(ChunkCodec codec,
                                                  std::span<const std::byte> payload,
                                                  uint32_t raw_len) {
  if (codec == ChunkCodec::None) {
    if (payload.size() != raw_len)
      throw CoreError::compression(
          fmt::format("Raw chunk length mismatch: expected {}, got {}", raw_len, payload.size()));
    // This view points into the caller's payload, so it is valid only while that buffer is.
    return payload;
  }
  if (raw_len == 0) return {};
  // Created at the first zstd payload, so a decoder that meets only raw ones allocates no context.
  if (!zstd_) zstd_ = ZSTD_createDCtx();
  std::byte* out = out_.reserve(raw_len);
  size_t n = ZSTD_decompressDCtx(zstd_, out, raw_len, payload.data(), payload.size());
  if (ZSTD_isError(n)) throw CoreError::compression(ZSTD_getErrorName(n));
  if (n < raw_len)
    throw CoreError::compression(
        fmt::format("Decompressed chunk length mismatch: expected {}, got {}", raw_len, n));
  return {out, raw_len};
}

Bytes decode_payload(ChunkCodec codec, Bytes&& payload, uint32_t raw_len) {
  // A raw payload of the wrong size goes on to the span overload, which throws with both lengths.
  if (codec == ChunkCodec::None && payload.size() == raw_len) return std::move(payload);
  return decode_payload(codec, std::span<const std::byte>(payload), raw_len);
}

}  // namespace qz::store
