#include "proto/frame_guard.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace qz::proto {

namespace {

constexpr size_t kHeader = 9;
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kWindowUpdate = 8,
  kContinuation = 9,
};
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kPadded = 0x8;
constexpr uint32_t kCancel = 0x8;

uint32_t be(std::string_view bytes) {
  uint32_t v = 0;
  for (char c : bytes) v = (v << 8) | uint8_t(c);
  return v;
}

template <typename Out>
void put_be(Out& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xff));
}

template <typename Out>
void put_frame(Out& out, uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  put_be(out, uint32_t(payload.size()), 3);
  out.push_back(char(type));
  out.push_back(char(flags));
  put_be(out, stream & 0x7fffffff, 4);
  out.append(payload);
}

void give_window_back(std::string& to_server, uint64_t bytes) {
  // One increment may not exceed 2^31 - 1; a frame's payload never does.
  if (bytes == 0) return;
  std::string increment;
  put_be(increment, uint32_t(bytes), 4);
  put_frame(to_server, kWindowUpdate, 0, 0, increment);
}

// An HPACK integer with a 7-bit prefix, the flag bit clear (no Huffman coding).
void put_hpack_length(std::string& out, size_t n) {
  if (n < 127) {
    out.push_back(char(n));
    return;
  }
  out.push_back(char(127));
  n -= 127;
  while (n >= 128) {
    out.push_back(char(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  out.push_back(char(n));
}

// A literal header field without indexing, with a new name: it leaves the client's
// dynamic table as the server's encoder expects it.
void put_literal(std::string& block, std::string_view name, std::string_view value) {
  block.push_back(0);
  put_hpack_length(block, name.size());
  block.append(name);
  put_hpack_length(block, value.size());
  block.append(value);
}

// grpc-message carries its text percent-encoded outside printable ASCII.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = uint8_t(c);
    if (b < 0x20 || b > 0x7e || b == '%') {
      out += fmt::format("%{:02X}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

FrameGuard::FrameGuard(size_t message_limit)
    : limit_(message_limit), client_preface_left_(kClientPreface.size()) {}

void ClientBytes::start(std::string_view input) {
  input_ = input;
  pieces_.clear();
  made_.clear();
}

void ClientBytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  bool in_input = !input_.empty() && bytes.data() >= input_.data() &&
                  bytes.data() + bytes.size() <= input_.data() + input_.size();
  size_t offset = in_input ? size_t(bytes.data() - input_.data()) : made_.size();
  if (!in_input) made_.append(bytes);
  if (!pieces_.empty() && pieces_.back().made == !in_input &&
      pieces_.back().offset + pieces_.back().length == offset) {
    pieces_.back().length += bytes.size();
  } else {
    pieces_.push_back({!in_input, offset, bytes.size()});
  }
}

void FrameGuard::from_server(std::string_view bytes, std::string& to_client,
                             std::string& to_server) {
  ClientBytes pieces;
  from_server(bytes, pieces, to_server);
  pieces.for_each([&](std::string_view piece) { to_client.append(piece); });
}

void FrameGuard::from_server(std::string_view bytes, ClientBytes& to_client,
                             std::string& to_server) {
  to_client.start(bytes);
  to_server += owed_to_server_;
  owed_to_server_.clear();
  // The start of a frame left over from the last call comes first.
  if (!server_partial_.empty()) {
    size_t want = kHeader;
    if (server_partial_.size() >= kHeader)
      want += be(std::string_view(server_partial_).substr(0, 3));
    while (server_partial_.size() < want && !bytes.empty()) {
      size_t take = std::min(want - server_partial_.size(), bytes.size());
      server_partial_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (server_partial_.size() == kHeader)
        want += be(std::string_view(server_partial_).substr(0, 3));
    }
    if (server_partial_.size() < want) return;
    std::string frame = std::move(server_partial_);
    server_partial_.clear();
    server_frame(frame, to_client, to_server);
  }
  while (bytes.size() >= kHeader) {
    size_t size = kHeader + be(bytes.substr(0, 3));
    if (bytes.size() < size) break;
    server_frame(bytes.substr(0, size), to_client, to_server);
    bytes.remove_prefix(size);
  }
  server_partial_.assign(bytes);
}

void FrameGuard::server_frame(std::string_view frame, ClientBytes& to_client,
                              std::string& to_server) {
  auto type = uint8_t(frame[3]);
  auto flags = uint8_t(frame[4]);
  uint32_t stream = be(frame.substr(5, 4)) & 0x7fffffff;
  std::string_view payload = frame.substr(kHeader);
  if (type == kSettings && stream == 0) settings_seen_ = true;
  const bool ends =
      type == kRstStream || ((type == kData || type == kHeaders) && (flags & kEndStream));

  if (stream != 0 && refused_.count(stream)) {
    if (type == kData) {
      give_window_back(to_server, payload.size());
    } else if (type != kRstStream) {
      // Header blocks go on so that the client's header decoder stays in step.
      to_client.append(frame);
    }
    // The stream is forgotten only once the server resets it: data it might still send
    // after its trailers is dropped all the same.
    if (type == kRstStream) refused_.erase(stream);
    return;
  }
  // A response's messages start after its headers; DATA on a stream the guard does not
  // follow (one the client has reset) goes on unchanged for the client to skip.
  if (type == kHeaders && !ends) streams_.try_emplace(stream);
  auto followed = streams_.find(stream);
  if (type == kData && followed != streams_.end()) {
    server_data(followed->second, frame, to_client, to_server);
  } else {
    to_client.append(frame);
  }
  if (ends) streams_.erase(stream);
}

void FrameGuard::server_data(Deframer& d, std::string_view frame, ClientBytes& to_client,
                             std::string& to_server) {
  auto flags = uint8_t(frame[4]);
  uint32_t stream = be(frame.substr(5, 4)) & 0x7fffffff;
  std::string_view payload = frame.substr(kHeader);
  std::string_view data = payload;
  if (flags & kPadded) {
    size_t pad = payload.empty() ? 0 : uint8_t(payload[0]);
    if (payload.empty() || pad + 1 > payload.size()) {
      // Malformed: the client's own checks refuse it.
      to_client.append(frame);
      return;
    }
    data = payload.substr(1, payload.size() - 1 - pad);
  }
  const bool end_stream = flags & kEndStream;
  std::string held = std::move(d.held);  // prefix bytes kept back from earlier frames
  d.held.clear();
  bool release_held = false;       // the kept bytes go to the client ahead of this frame's
  size_t keep_from = data.size();  // this frame's data from here on is kept back
  std::optional<std::pair<size_t, uint32_t>> refusal;  // where the refused prefix starts

  size_t at = 0;
  while (at < data.size()) {
    if (d.remaining > 0) {
      size_t take = size_t(std::min<uint64_t>(d.remaining, data.size() - at));
      d.remaining -= take;
      at += take;
      continue;
    }
    size_t start = at;
    while (d.prefix_have < 5 && at < data.size()) d.prefix[d.prefix_have++] = data[at++];
    if (d.prefix_have < 5) {
      // The prefix goes on in a later frame; its bytes wait unless the stream ends here.
      if (!end_stream) keep_from = start;
      break;
    }
    d.prefix_have = 0;
    uint32_t length = be(std::string_view(d.prefix + 1, 4));
    if (length > limit_) {
      refusal.emplace(start, length);
      break;
    }
    d.remaining = length;
    if (!held.empty() && start == 0) release_held = true;
  }
  if (end_stream && !held.empty()) release_held = true;

  if (refusal) {
    // Everything before the refused prefix goes on; the rest of the frame, and the bytes
    // kept back when they belong to the refused prefix, never reach the client.
    auto [start, length] = *refusal;
    size_t dropped_held = release_held ? 0 : held.size();
    if (release_held) put_frame(to_client, kData, 0, stream, held);
    if (start > 0) put_frame(to_client, kData, 0, stream, data.substr(0, start));
    give_window_back(to_server, payload.size() - start + dropped_held);
    streams_.erase(stream);
    refuse(stream, length, to_client, to_server);
    return;
  }
  if (held.empty() && keep_from == data.size()) {
    to_client.append(frame);  // unchanged
    return;
  }
  if (release_held) {
    put_frame(to_client, kData, 0, stream, held);
  } else {
    d.held = std::move(held);  // the prefix still has not ended
  }
  d.held.append(data.substr(keep_from));
  std::string_view forward = data.substr(0, keep_from);
  if (!forward.empty() || end_stream)
    put_frame(to_client, kData, flags & kEndStream, stream, forward);
  // Padding and the bytes kept back are not the client's to count now; the kept bytes are
  // counted when they are sent.
  give_window_back(to_server, payload.size() - data.size());
}

void FrameGuard::refuse(uint32_t stream, uint64_t length, ClientBytes& to_client,
                        std::string& to_server) {
  std::string block;
  put_literal(block, "grpc-status", "11");
  put_literal(block, "grpc-message",
              percent_encoded(fmt::format("Error, decoded message length too large: found {} "
                                          "bytes, the limit is: {} bytes",
                                          length, limit_)));
  put_frame(to_client, kHeaders, kEndStream | kEndHeaders, stream, block);
  std::string code;
  put_be(code, kCancel, 4);
  put_frame(to_server, kRstStream, 0, stream, code);
  refused_.insert(stream);
}

size_t FrameGuard::from_client(std::string_view bytes) {
  size_t boundary = 0;
  size_t at = 0;
  if (client_preface_left_ > 0) {
    size_t take = std::min(client_preface_left_, bytes.size());
    client_preface_left_ -= take;
    at = take;
    if (client_preface_left_ == 0) boundary = at;
  }
  while (at < bytes.size()) {
    if (client_frame_left_ > 0) {
      size_t take = size_t(std::min<uint64_t>(client_frame_left_, bytes.size() - at));
      client_frame_left_ -= take;
      at += take;
      if (client_frame_left_ == 0) boundary = at;
      continue;
    }
    size_t take = std::min(kHeader - client_header_.size(), bytes.size() - at);
    client_header_.append(bytes.substr(at, take));
    at += take;
    if (client_header_.size() < kHeader) break;
    std::string_view header = client_header_;
    client_frame_left_ = be(header.substr(0, 3));
    if (uint8_t(header[3]) == kRstStream) {
      // The client has given the stream up: what the server still sends on it goes on
      // unchanged, for the client to skip.
      uint32_t stream = be(header.substr(5, 4)) & 0x7fffffff;
      // Prefix bytes kept back from it will never reach the client: their share of the
      // connection window goes back to the server with the guard's next frames.
      if (auto it = streams_.find(stream); it != streams_.end()) {
        give_window_back(owed_to_server_, it->second.held.size());
        streams_.erase(it);
      }
      refused_.erase(stream);
    }
    client_header_.clear();
    if (client_frame_left_ == 0) boundary = at;
  }
  return boundary;
}

bool FrameGuard::client_at_boundary() const {
  return client_preface_left_ == 0 && client_frame_left_ == 0 && client_header_.empty();
}

}  // namespace qz::proto
