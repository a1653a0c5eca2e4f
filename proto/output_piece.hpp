// An Output as the upload writes it. Its data is a view into a buffer that the transport
// sends as it stands, without a copy; `owner` keeps that buffer alive, and the transport
// holds a share of it until the bytes have gone out. On the wire it is the Output of the
// same fields.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "proto/messages.hpp"

namespace qz::proto {

struct OutputPiece {
  std::string lease;
  std::string path;
  std::shared_ptr<const void> owner;  // keeps `data` valid
  std::string_view data;
  bool cache = false;
  bool eof = false;
  bool executable = false;
};

// The encoding of a piece around its data: `before` and `after` framing the data's bytes
// give exactly encode() of the Output with the same fields.
struct EncodingAroundData {
  std::string before;
  std::string after;
};
EncodingAroundData encode_around_data(const OutputPiece& piece);

// The Output with the same fields (its data copied).
Output to_output(const OutputPiece& piece);

}  // namespace qz::proto
