// Plugs the runner's codec into gRPC C++. Requests are encoded into one slice of their
// exact length, except an upload's OutputPiece, whose data goes out as a slice of its own
// that shares the piece's buffer instead of copying it. Responses arrive as Received<T>: the
// received frame is always taken, and the runner's own size limit and decoder decide whether it
// holds a message or the status that refuses it (so the call can fail with the runner's own texts).
#pragma once

#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <grpcpp/impl/codegen/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include "proto/codec.hpp"
#include "proto/output_piece.hpp"
#include "proto/rpc_status.hpp"

namespace qz::proto {

// The largest message the runner accepts from the server.
inline constexpr size_t kMaxReceivedMessage = 4 * 1024 * 1024;

template <typename T>
struct Received {
  std::optional<T> message;
  std::optional<RpcStatus> failure;
  size_t bytes = 0;  // the frame's length as received
};

template <typename T>
inline constexpr bool kIsRequest =
    std::is_same_v<T, RegisterRequest> || std::is_same_v<T, ControlRequest> ||
    std::is_same_v<T, SnapshotRequest> || std::is_same_v<T, RestoreRequest> ||
    std::is_same_v<T, ChunksRequest> || std::is_same_v<T, RunnerReport> ||
    std::is_same_v<T, Output>;

// The refusal of a received message of `length` bytes, over the size limit.
inline RpcStatus message_too_large(size_t length) {
  return RpcStatus(StatusCode::kOutOfRange,
                   fmt::format("Error, decoded message length too large: found {} bytes, "
                               "the limit is: {} bytes",
                               length, kMaxReceivedMessage));
}

// Decodes one received frame under the size limit.
template <typename T>
Received<T> receive_frame(std::string_view bytes) {
  Received<T> out;
  if (bytes.size() > kMaxReceivedMessage) {
    out.failure.emplace(message_too_large(bytes.size()));
    return out;
  }
  try {
    out.message.emplace(decode<T>(bytes));
  } catch (const DecodeError& e) {
    out.failure.emplace(StatusCode::kInternal, e.message());
  }
  return out;
}

}  // namespace qz::proto

namespace grpc {

template <typename T>
class SerializationTraits<T, std::enable_if_t<qz::proto::kIsRequest<T>>> {
 public:
  static Status Serialize(const T& message, ByteBuffer* buffer, bool* own_buffer) {
    grpc_slice slice = grpc_slice_malloc(qz::proto::encoded_size(message));
    qz::proto::encode_to(message, reinterpret_cast<char*>(GRPC_SLICE_START_PTR(slice)));
    Slice wrapped(slice, Slice::STEAL_REF);
    ByteBuffer filled(&wrapped, 1);
    buffer->Swap(&filled);
    *own_buffer = true;
    return Status::OK;
  }
  static Status Deserialize(ByteBuffer*, T*) {
    return Status(StatusCode::INTERNAL, "request messages are not read by the runner");
  }
};

template <>
class SerializationTraits<qz::proto::OutputPiece, void> {
 public:
  static Status Serialize(const qz::proto::OutputPiece& piece, ByteBuffer* buffer,
                          bool* own_buffer) {
    auto around = qz::proto::encode_around_data(piece);
    Slice slices[3];
    size_t count = 0;
    slices[count++] = Slice(around.before);
    if (!piece.data.empty()) {
      // The slice holds a share of the piece's buffer until gRPC lets go of it, on
      // whichever thread that happens.
      auto* share = new std::shared_ptr<const void>(piece.owner);
      slices[count++] =
          Slice(const_cast<char*>(piece.data.data()), piece.data.size(), &release_share, share);
    }
    if (!around.after.empty()) slices[count++] = Slice(around.after);
    ByteBuffer filled(slices, count);
    buffer->Swap(&filled);
    *own_buffer = true;
    return Status::OK;
  }
  static Status Deserialize(ByteBuffer*, qz::proto::OutputPiece*) {
    return Status(StatusCode::INTERNAL, "request messages are not read by the runner");
  }

 private:
  static void release_share(void* share) {
    delete static_cast<std::shared_ptr<const void>*>(share);
  }
};

template <typename T>
class SerializationTraits<qz::proto::Received<T>, void> {
 public:
  static Status Serialize(const qz::proto::Received<T>&, ByteBuffer*, bool*) {
    return Status(StatusCode::INTERNAL, "response messages are not written by the runner");
  }
  static Status Deserialize(ByteBuffer* buffer, qz::proto::Received<T>* out) {
    // An oversized message is refused from its length, without a copy of its bytes.
    size_t length = buffer->Length();
    if (length > qz::proto::kMaxReceivedMessage) {
      buffer->Clear();
      *out = {};
      out->failure.emplace(qz::proto::message_too_large(length));
      return Status::OK;
    }
    std::string bytes;
    bytes.reserve(length);
    std::vector<Slice> slices;
    if (buffer->Dump(&slices).ok())
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    buffer->Clear();
    *out = qz::proto::receive_frame<T>(bytes);
    out->bytes = length;
    return Status::OK;
  }
};

}  // namespace grpc
