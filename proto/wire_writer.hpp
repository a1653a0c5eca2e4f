// Low-level writing of the protocol-buffers encoding. The same field functions run twice
// over a message: once against a counter to get the exact length, then into a buffer of
// that length.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qz::proto::wire {

enum WireType : uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

constexpr size_t varint_size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Counts bytes without writing them.
class SizeSink {
 public:
  void byte(uint8_t) { ++size_; }
  void bytes(std::string_view data) { size_ += data.size(); }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

// Writes into a buffer already sized by a SizeSink pass.
class BufferSink {
 public:
  explicit BufferSink(char* out) : out_(out) {}
  void byte(uint8_t b) { *out_++ = static_cast<char>(b); }
  void bytes(std::string_view data) {
    if (!data.empty()) std::memcpy(out_, data.data(), data.size());
    out_ += data.size();
  }
  char* position() const { return out_; }

 private:
  char* out_;
};

template <typename Sink>
void put_varint(Sink& sink, uint64_t value) {
  while (value >= 0x80) {
    sink.byte(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  sink.byte(static_cast<uint8_t>(value));
}

template <typename Sink>
void put_key(Sink& sink, uint32_t field, WireType type) {
  put_varint(sink, (uint64_t{field} << 3) | type);
}

// Text or bytes, always written (used for repeated elements, where an empty one counts).
template <typename Sink>
void put_delimited(Sink& sink, uint32_t field, std::string_view data) {
  put_key(sink, field, kLengthDelimited);
  put_varint(sink, data.size());
  sink.bytes(data);
}

// Singular fields: left out when they hold the default.
template <typename Sink>
void put_string(Sink& sink, uint32_t field, std::string_view data) {
  if (!data.empty()) put_delimited(sink, field, data);
}

template <typename Sink>
void put_uint(Sink& sink, uint32_t field, uint64_t value) {
  if (value == 0) return;
  put_key(sink, field, kVarint);
  put_varint(sink, value);
}

template <typename Sink>
void put_bool(Sink& sink, uint32_t field, bool value) {
  if (!value) return;
  put_key(sink, field, kVarint);
  sink.byte(1);
}

template <typename Sink>
void put_repeated(Sink& sink, uint32_t field, const std::vector<std::string>& items) {
  for (const auto& item : items) put_delimited(sink, field, item);
}

template <typename Sink>
void put_double_bits(Sink& sink, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) sink.byte(static_cast<uint8_t>(bits >> (8 * i)));
}

}  // namespace qz::proto::wire
