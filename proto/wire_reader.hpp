// Low-level reading of the protocol-buffers encoding, with the refusal texts the runner
// reports for malformed input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/wire_writer.hpp"

namespace qz::proto::wire {

// How deep groups and map entries may nest inside one message.
inline constexpr int kRecursionLimit = 100;

// A refusal on its way up; each message level being read adds itself before it becomes
// a DecodeError.
struct Failure {
  std::string description;
  std::vector<std::pair<std::string, std::string>> levels;  // innermost first
};

[[noreturn]] void fail(std::string description);

struct Key {
  uint32_t field;
  WireType type;
};

const char* wire_type_name(WireType type);

class Reader {
 public:
  explicit Reader(std::string_view data) : pos_(data.data()), end_(data.data() + data.size()) {}

  bool at_end() const { return pos_ == end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  const char* position() const { return pos_; }

  uint64_t varint();
  Key key();
  // The bytes of a length-delimited value.
  std::string_view delimited();
  // Steps over a field the reader does not know; `depth` is the nesting budget left.
  void skip(Key key, int depth);

  // Refuses a known field that came with the wrong wire type.
  static void expect(Key key, WireType type);

  std::string_view string();  // checked to be UTF-8
  uint64_t uint64();
  uint32_t uint32() { return static_cast<uint32_t>(uint64()); }
  bool boolean() { return uint64() != 0; }

 private:
  void advance(uint64_t n);

  const char* pos_;
  const char* end_;
};

}  // namespace qz::proto::wire
