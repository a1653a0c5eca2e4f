/*
 * Walks a cursor over encoded bytes and throws at the first malformed one. Composite reads rest on
 * varint(): key() splits one into field and type, delimited() takes one as a length, and skip()
 * uses both to step over a field. Refusals inside the reader go through fail() as a Failure with
 * no levels yet, while DecodeError puts levels and description into one text.
 */
#include "proto/wire_reader.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "proto/decode_error.hpp"

namespace qz::proto {

// The base text is built before description_ takes the string by move, so both hold the full
// description.
DecodeError::DecodeError(std::string description,
                         std::vector<std::pair<std::string, std::string>> levels)
    : Error([&] {
        std::string text = "failed to decode Protobuf message: ";
        for (const auto& [message, field] : levels) text += fmt::format("{}.{}: ", message, field);
        return text + description;
      }()),
      description_(std::move(description)) {}

}  // namespace qz::proto

namespace qz::proto::wire {

void fail(std::string description) { throw Failure{std::move(description), {}}; }

const char* wire_type_name(WireType type) {
  switch (type) {
    case kVarint:
      return "Varint";
    case kSixtyFourBit:
      return "SixtyFourBit";
    case kLengthDelimited:
      return "LengthDelimited";
    case kStartGroup:
      return "StartGroup";
    case kEndGroup:
      return "EndGroup";
    case kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

// Low seven-bit groups come first: bytes 0x96 0x01 give 22 + (1 << 7) = 150.
uint64_t Reader::varint() {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ == end_) fail("invalid varint");
    auto byte = static_cast<uint8_t>(*pos_++);
    // Nine bytes fill 63 bits, so the tenth may add only bit 63; a larger value would overflow.
    if (i == 9 && byte > 1) fail("invalid varint");
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if (byte < 0x80) return value;
  }
  fail("invalid varint");
}

Key Reader::key() {
  uint64_t key = varint();
  // Checked before the narrowing below. Key 26, for example, splits into type 2 and field 3.
  if (key > 0xFFFFFFFFu) fail(fmt::format("invalid key value: {}", key));
  auto type = static_cast<uint32_t>(key & 7);
  if (type > kThirtyTwoBit) fail(fmt::format("invalid wire type value: {}", type));
  auto field = static_cast<uint32_t>(key >> 3);
  if (field == 0) fail("invalid tag value: 0");
  return {field, static_cast<WireType>(type)};
}

void Reader::advance(uint64_t n) {
  // Compared with what is left before the pointer moves, so a huge length cannot carry pos_ past
  // end_.
  if (n > remaining()) fail("buffer underflow");
  pos_ += n;
}

std::string_view Reader::delimited() {
  uint64_t length = varint();
  // Taken after the length is read and before advancing; the view points into the input, which
  // must outlive it.
  const char* start = pos_;
  advance(length);
  return {start, static_cast<size_t>(length)};
}

void Reader::skip(Key key, int depth) {
  // An end tag is read by key() and costs no depth, so depth 1 still allows an empty group but no
  // field inside it.
  if (depth <= 0) fail("recursion limit reached");
  switch (key.type) {
    case kVarint:
      varint();
      return;
    case kSixtyFourBit:
      advance(8);
      return;
    case kThirtyTwoBit:
      advance(4);
      return;
    case kLengthDelimited:
      advance(varint());
      return;
    case kStartGroup:
      while (true) {
        Key inner = this->key();
        if (inner.type == kEndGroup) {
          if (inner.field != key.field) fail("unexpected end group tag");
          return;
        }
        skip(inner, depth - 1);
      }
    case kEndGroup:
      fail("unexpected end group tag");
  }
}

void Reader::expect(Key key, WireType type) {
  if (key.type != type)
    fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(key.type),
                     wire_type_name(type)));
}

std::string_view Reader::string() {
  std::string_view text = delimited();
  if (!is_valid_utf8(text)) fail("invalid string value: data is not UTF-8 encoded");
  return text;
}

uint64_t Reader::uint64() { return varint(); }

}  // namespace qz::proto::wire
