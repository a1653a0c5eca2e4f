// The runner's own encoding of the qz.actions.v1 messages. Writers compute the exact
// encoded length first; readers refuse malformed input with a DecodeError.
#pragma once

#include <string>
#include <string_view>

#include "proto/decode_error.hpp"
#include "proto/messages.hpp"

namespace qz::proto {

// Exact length of the encoding of each message the runner writes.
size_t encoded_size(const RegisterRequest& message);
size_t encoded_size(const ControlRequest& message);
size_t encoded_size(const SnapshotRequest& message);
size_t encoded_size(const RestoreRequest& message);
size_t encoded_size(const ChunksRequest& message);
size_t encoded_size(const RunnerReport& message);
size_t encoded_size(const Output& message);

// Writes exactly encoded_size(message) bytes at `out`.
void encode_to(const RegisterRequest& message, char* out);
void encode_to(const ControlRequest& message, char* out);
void encode_to(const SnapshotRequest& message, char* out);
void encode_to(const RestoreRequest& message, char* out);
void encode_to(const ChunksRequest& message, char* out);
void encode_to(const RunnerReport& message, char* out);
void encode_to(const Output& message, char* out);

template <typename Message>
std::string encode(const Message& message) {
  std::string out(encoded_size(message), '\0');
  encode_to(message, out.data());
  return out;
}

// Readers of the messages the runner receives; each throws DecodeError.
Credential decode_credential(std::string_view bytes);
Ack decode_ack(std::string_view bytes);
Dispatch decode_dispatch(std::string_view bytes);
Source decode_source(std::string_view bytes);
Block decode_block(std::string_view bytes);
Output decode_output(std::string_view bytes);

// The reader of a message type, for generic code: decode<Dispatch>(bytes).
template <typename Message>
Message decode(std::string_view bytes);
template <>
inline Credential decode<Credential>(std::string_view b) {
  return decode_credential(b);
}
template <>
inline Ack decode<Ack>(std::string_view b) {
  return decode_ack(b);
}
template <>
inline Dispatch decode<Dispatch>(std::string_view b) {
  return decode_dispatch(b);
}
template <>
inline Source decode<Source>(std::string_view b) {
  return decode_source(b);
}
template <>
inline Block decode<Block>(std::string_view b) {
  return decode_block(b);
}
template <>
inline Output decode<Output>(std::string_view b) {
  return decode_output(b);
}

}  // namespace qz::proto
