// Chunk ids: 32-byte BLAKE3 digests, compared and ordered byte-wise.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace qz::store {

struct ObjectId {
  std::array<uint8_t, 32> bytes{};

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  // Byte-wise, first byte most significant.
  friend std::strong_ordering operator<=>(const ObjectId&, const ObjectId&) = default;

  // 64 lower-case hexadecimal characters, first byte first.
  std::string to_hex() const;
  // The hexadecimal form of the first 6 bytes, as used in temporary file names.
  std::string short_hex() const;
  // "ObjectId(<64 hex>)".
  std::string debug() const;
};

// Unicode white space around the text is ignored; the rest must be hexadecimal digits
// (either case) of exactly 32 bytes. Throws CoreError::InvalidHashHex with `text` as given.
ObjectId parse_object_id(std::string_view text);

}  // namespace qz::store

template <>
struct std::hash<qz::store::ObjectId> {
  size_t operator()(const qz::store::ObjectId& id) const noexcept {
    size_t h;  // the bytes are a digest already: any 8 of them are well mixed
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};
