// Writers of the messages the runner sends: fields in ascending order, defaults left out.

#include "proto/codec.hpp"
#include "proto/wire_writer.hpp"

namespace qz::proto {

using namespace wire;

namespace {

// Each message has one write() overload that serves as its field list, and that list runs against
// two sinks: size_of() passes a SizeSink to learn the length, encode_into() a BufferSink to
// produce the bytes. Sharing the list keeps the two passes in step, so a field added to write() is
// counted and written alike. The public encoded_size() and encode_to() at the end are thin
// wrappers over this pair.
template <typename Sink>
void write(Sink& s, const RegisterRequest& m) {
  put_string(s, 1, m.token);
  put_string(s, 2, m.name);
}

template <typename Sink>
void write(Sink& s, const ControlRequest& m) {
  put_string(s, 1, m.token);
  put_string(s, 2, m.action);
}

template <typename Sink>
void write(Sink& s, const SnapshotRequest& m) {
  put_string(s, 1, m.lease);
}

template <typename Sink>
void write(Sink& s, const RestoreRequest& m) {
  put_string(s, 1, m.lease);
}

template <typename Sink>
void write(Sink& s, const ChunksRequest& m) {
  put_string(s, 1, m.lease);
  put_repeated(s, 2, m.ids);
}

// One metric_values entry: the key only when not empty, the value only when not zero
// (0.0 and -0.0 alike); the length counts exactly what is written.
template <typename Sink>
void write_metric(Sink& s, const std::string& name, double value) {
  const bool has_value = value != 0.0;  // NaN compares unequal, so it is written
  // Must mirror the writes below: key byte, length varint, text. The name "loss" gives 1 + 1 + 4 =
  // 6, and 15 with a value.
  size_t body = name.empty() ? 0 : 1 + varint_size(name.size()) + name.size();
  // One key byte and the eight bytes of the double.
  if (has_value) body += 9;
  put_key(s, 18, kLengthDelimited);
  put_varint(s, body);
  put_string(s, 1, name);
  if (has_value) {
    put_key(s, 2, kSixtyFourBit);
    put_double_bits(s, value);
  }
}

template <typename Sink>
void write(Sink& s, const RunnerReport& m) {
  put_string(s, 1, m.token);
  put_string(s, 2, m.capabilities);
  put_string(s, 3, m.lease);
  put_string(s, 4, m.log);
  put_string(s, 5, m.outcome);
  put_uint(s, 6, m.cpu_usage);
  put_uint(s, 7, m.memory_used_mb);
  put_uint(s, 8, m.gpu_usage);
  put_repeated(s, 9, m.cached_repos);
  put_uint(s, 10, m.bytes_received);
  put_uint(s, 11, m.bytes_reused);
  put_repeated(s, 12, m.running_leases);
  put_bool(s, 13, m.heartbeat);
  put_uint(s, 14, m.tests_total);
  put_uint(s, 15, m.tests_failed);
  put_uint(s, 16, m.tests_skipped);
  put_repeated(s, 17, m.failed_tests);
  // The map's order is unspecified, so equal reports may encode to different bytes; the length
  // does not depend on it.
  for (const auto& [name, value] : m.metric_values) write_metric(s, name, value);
}

// encode_around_data() repeats these field numbers and their order by hand; change both together.
template <typename Sink>
void write(Sink& s, const Output& m) {
  put_string(s, 1, m.lease);
  put_string(s, 2, m.path);
  put_string(s, 3, m.data);
  put_bool(s, 4, m.cache);
  put_bool(s, 5, m.eof);
  put_bool(s, 6, m.executable);
}

template <typename Message>
size_t size_of(const Message& m) {
  SizeSink sink;
  write(sink, m);
  return sink.size();
}

// No capacity is passed: `out` must have room for size_of(m) bytes, and the message must not
// change in between.
template <typename Message>
void encode_into(const Message& m, char* out) {
  BufferSink sink(out);
  write(sink, m);
}

}  // namespace

// Gives the file-local templates external, per-type entry points; a new message needs a write()
// overload and a line below.
#define QZ_PROTO_WRITER(Type)                                           \
  size_t encoded_size(const Type& message) { return size_of(message); } \
  void encode_to(const Type& message, char* out) { encode_into(message, out); }

QZ_PROTO_WRITER(RegisterRequest)
QZ_PROTO_WRITER(ControlRequest)
QZ_PROTO_WRITER(SnapshotRequest)
QZ_PROTO_WRITER(RestoreRequest)
QZ_PROTO_WRITER(ChunksRequest)
QZ_PROTO_WRITER(RunnerReport)
QZ_PROTO_WRITER(Output)

#undef QZ_PROTO_WRITER

}  // namespace qz::proto
