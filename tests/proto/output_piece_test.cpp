// An upload's OutputPiece as gRPC is given it: the same bytes as the Output of its fields,
// with the data going out as a share of the piece's buffer rather than a copy.
#include "proto/output_piece.hpp"

#include <gtest/gtest.h>

#include "proto/codec.hpp"
#include "proto/serialization.hpp"

namespace qz::proto {
namespace {

std::string serialized(const OutputPiece& piece) {
  grpc::ByteBuffer buffer;
  bool own = false;
  EXPECT_TRUE(grpc::SerializationTraits<OutputPiece>::Serialize(piece, &buffer, &own).ok());
  EXPECT_TRUE(own);
  std::vector<grpc::Slice> slices;
  std::string out;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

OutputPiece piece_of(std::string lease, std::string path, std::string data, bool cache, bool eof,
                     bool executable) {
  auto owner = std::make_shared<const std::string>(std::move(data));
  return OutputPiece{std::move(lease), std::move(path), owner, *owner, cache, eof, executable};
}

TEST(OutputPiece, GoesOnTheWireAsTheOutputOfItsFields) {
  const OutputPiece cases[] = {
      piece_of("L", "p", std::string("\0", 1), true, true, true),
      piece_of("L", "", "", false, true, false),  // an empty file: no data field at all
      piece_of("", "", "", false, false, false),  // the empty message
      piece_of("lease", "a/b", std::string(1 << 20, 'x'), false, false, false),
      piece_of("lease", "a/b", std::string(127, 'y'), false, true, false),
      piece_of("lease", "a/b", std::string(128, 'y'), true, false, false),
  };
  for (const auto& piece : cases) {
    SCOPED_TRACE(piece.path + " with " + std::to_string(piece.data.size()) + " bytes");
    Output output = to_output(piece);
    EXPECT_EQ(serialized(piece), encode(output));
    auto around = encode_around_data(piece);
    EXPECT_EQ(around.before.size() + piece.data.size() + around.after.size(), encoded_size(output));
  }
}

// gRPC may send the bytes after the write has completed: the buffer it was given must stay
// alive, whatever became of the piece, until gRPC lets go of it.
TEST(OutputPiece, TheSerializedBufferKeepsThePieceBufferAlive) {
  std::weak_ptr<const std::string> watch;
  grpc::ByteBuffer buffer;
  size_t expected = 0;
  {
    OutputPiece piece = piece_of("L", "p", std::string(4096, 'z'), false, true, false);
    expected = encoded_size(to_output(piece));
    watch = std::static_pointer_cast<const std::string>(piece.owner);
    bool own = false;
    ASSERT_TRUE(grpc::SerializationTraits<OutputPiece>::Serialize(piece, &buffer, &own).ok());
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(buffer.Length(), expected);
  buffer.Clear();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qz::proto
