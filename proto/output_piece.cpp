#include "proto/output_piece.hpp"

#include "proto/codec.hpp"
#include "proto/wire_writer.hpp"

namespace qz::proto {

namespace {

// Appends to a string: the sink of the small parts around a piece's data.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void bytes(std::string_view data) { out_.append(data); }

 private:
  std::string& out_;
};

}  // namespace

// Fields in ascending order as for Output: lease and path, the data's key and length
// (left out with the data when it is empty), then the flags.
EncodingAroundData encode_around_data(const OutputPiece& piece) {
  using namespace wire;
  EncodingAroundData out;
  StringSink before(out.before);
  put_string(before, 1, piece.lease);
  put_string(before, 2, piece.path);
  if (!piece.data.empty()) {
    put_key(before, 3, kLengthDelimited);
    put_varint(before, piece.data.size());
  }
  StringSink after(out.after);
  put_bool(after, 4, piece.cache);
  put_bool(after, 5, piece.eof);
  put_bool(after, 6, piece.executable);
  return out;
}

Output to_output(const OutputPiece& piece) {
  return Output{piece.lease, piece.path, std::string(piece.data),
                piece.cache, piece.eof,  piece.executable};
}

}  // namespace qz::proto
