// The frame guard between the gRPC client and the server's HTTP/2 connection: frames that
// need no change pass byte for byte however the bytes arrive, a response message declared
// over the limit is refused from its prefix before any of its bytes reach the client, the
// connection window is given back for every byte dropped, and the client's frame
// boundaries are tracked so the guard's own frames can be slipped in between.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "proto/frame_guard.hpp"

namespace qz::proto {
namespace {

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                  kWindowUpdate = 8, kContinuation = 9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8;
constexpr uint32_t kCancel = 8;
constexpr size_t kLimit = 100;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// ---- Building frames ----

std::string be(uint64_t value, int bytes) {
  std::string out(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xff);
  return out;
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  return be(payload.size(), 3) + static_cast<char>(type) + static_cast<char>(flags) +
         be(stream, 4) + std::string(payload);
}

std::string data(uint32_t stream, std::string_view bytes, uint8_t flags = 0) {
  return frame(kData, flags, stream, bytes);
}

// A PADDED DATA frame: the pad length byte, the data, then `pad` zero bytes.
std::string padded_data(uint32_t stream, std::string_view bytes, size_t pad, uint8_t flags = 0) {
  return frame(
      kData, flags | kPadded, stream,
      std::string(1, static_cast<char>(pad)) + std::string(bytes) + std::string(pad, '\0'));
}

// Distinct, recognisable bytes, so that a reordered or repeated byte shows.
std::string body(size_t size, char seed = 'a') {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i % 23);
  return out;
}

// The 5-byte gRPC prefix: the compressed flag, then the big-endian length.
std::string prefix(uint32_t length) { return std::string(1, '\0') + be(length, 4); }

std::string grpc_message(std::string_view bytes) {
  return prefix(static_cast<uint32_t>(bytes.size())) + std::string(bytes);
}

std::string settings() { return frame(kSettings, 0, 0, be(4, 2) + be(65535, 4)); }

// Header blocks the guard must never look into: an indexed ":status: 200" and opaque
// continuation bytes.
std::string response_headers(uint32_t stream) {
  return frame(kHeaders, kEndHeaders, stream, "\x88");
}

std::string trailers(uint32_t stream) {
  return frame(kHeaders, kEndStream | kEndHeaders, stream, "\x40\x0bgrpc-status\x01\x30");
}

std::string window_update(uint32_t stream, uint32_t increment) {
  return frame(kWindowUpdate, 0, stream, be(increment, 4));
}

std::string rst_stream(uint32_t stream, uint32_t code) {
  return frame(kRstStream, 0, stream, be(code, 4));
}

// ---- Reading what the guard wrote ----

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

uint64_t read_be(std::string_view bytes) {
  uint64_t value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  return value;
}

// Whole frames only: a trailing partial frame or a set reserved bit is a failure.
std::vector<Frame> parse_frames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (!bytes.empty()) {
    if (bytes.size() < 9) {
      ADD_FAILURE() << "a partial frame header of " << bytes.size() << " bytes";
      break;
    }
    size_t length = read_be(bytes.substr(0, 3));
    if (bytes.size() < 9 + length) {
      ADD_FAILURE() << "a partial frame: " << bytes.size() - 9 << " of " << length << " bytes";
      break;
    }
    uint32_t stream = static_cast<uint32_t>(read_be(bytes.substr(5, 4)));
    EXPECT_EQ(stream & 0x80000000u, 0u) << "reserved bit set";
    frames.push_back({static_cast<uint8_t>(bytes[3]), static_cast<uint8_t>(bytes[4]),
                      stream & 0x7fffffffu, std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// The data bytes of a DATA frame, without its padding.
std::string data_bytes(const Frame& f) {
  if (!(f.flags & kPadded)) return f.payload;
  if (f.payload.empty()) {
    ADD_FAILURE() << "PADDED DATA frame without its pad length";
    return {};
  }
  size_t pad = static_cast<unsigned char>(f.payload[0]);
  if (pad + 1 > f.payload.size()) {
    ADD_FAILURE() << "padding longer than the frame";
    return {};
  }
  return f.payload.substr(1, f.payload.size() - 1 - pad);
}

using Headers = std::map<std::string, std::string>;

// Decodes a header block made only of "literal header field without indexing, new name"
// representations with plain (non-Huffman) strings; anything else fails.
bool decode_literal_block(std::string_view block, Headers& out, std::string& why) {
  auto read_string = [&](std::string& value) {
    if (block.empty()) return why = "block ends before a string", false;
    unsigned char first = static_cast<unsigned char>(block[0]);
    block.remove_prefix(1);
    if (first & 0x80) return why = "Huffman-coded string", false;
    uint64_t length = first & 0x7f;
    if (length == 0x7f) {
      int shift = 0;
      for (;;) {
        if (block.empty() || shift > 28) return why = "bad string length", false;
        unsigned char b = static_cast<unsigned char>(block[0]);
        block.remove_prefix(1);
        length += static_cast<uint64_t>(b & 0x7f) << shift;
        shift += 7;
        if (!(b & 0x80)) break;
      }
    }
    if (length > block.size()) return why = "string longer than the block", false;
    value.assign(block.substr(0, length));
    block.remove_prefix(length);
    return true;
  };
  while (!block.empty()) {
    if (block[0] != '\0') return why = "not a literal without indexing with a new name", false;
    block.remove_prefix(1);
    std::string name, value;
    if (!read_string(name) || !read_string(value)) return false;
    if (!out.emplace(name, value).second) return why = "header repeated: " + name, false;
  }
  return true;
}

std::string too_large_text(uint64_t declared) {
  return "Error, decoded message length too large: found " + std::to_string(declared) +
         " bytes, the limit is: " + std::to_string(kLimit) + " bytes";
}

void expect_refusal_trailers(const Frame& f, uint32_t stream, uint64_t declared) {
  EXPECT_EQ(f.type, kHeaders);
  EXPECT_EQ(f.stream, stream);
  EXPECT_EQ(f.flags, kEndStream | kEndHeaders);
  Headers headers;
  std::string why;
  ASSERT_TRUE(decode_literal_block(f.payload, headers, why)) << why;
  EXPECT_EQ(headers, (Headers{{"grpc-status", "11"}, {"grpc-message", too_large_text(declared)}}));
}

// What the guard sent the server: window given back on stream 0, and the streams reset
// with CANCEL. Anything else is a failure.
struct ToServer {
  uint64_t window = 0;
  std::vector<uint32_t> cancelled;
};

ToServer read_to_server(std::string_view bytes) {
  ToServer out;
  for (const Frame& f : parse_frames(bytes)) {
    if (f.type == kWindowUpdate) {
      EXPECT_EQ(f.stream, 0u);
      EXPECT_EQ(f.flags, 0);
      EXPECT_EQ(f.payload.size(), 4u);
      uint64_t increment = read_be(f.payload);
      EXPECT_GT(increment, 0u) << "a zero increment is a protocol error";
      EXPECT_LT(increment, 0x80000000u);
      out.window += increment;
    } else if (f.type == kRstStream) {
      EXPECT_EQ(f.flags, 0);
      EXPECT_EQ(read_be(f.payload), kCancel);
      EXPECT_EQ(f.payload.size(), 4u);
      out.cancelled.push_back(f.stream);
    } else {
      ADD_FAILURE() << "unexpected frame type " << int(f.type) << " to the server";
    }
  }
  return out;
}

// ---- Feeding the guard ----

struct Output {
  std::string client;
  std::string server;
};

Output feed(FrameGuard& guard, std::string_view bytes) {
  Output out;
  guard.from_server(bytes, out.client, out.server);
  return out;
}

// The ways of cutting `size` bytes into pieces: the end offsets of the pieces.
std::vector<std::vector<size_t>> chunkings(size_t size) {
  std::vector<std::vector<size_t>> ways;
  ways.push_back({size});
  std::vector<size_t> bytewise;
  for (size_t i = 1; i <= size; ++i) bytewise.push_back(i);
  ways.push_back(bytewise);
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> step(1, 40);
    std::vector<size_t> ends;
    for (size_t at = 0; at < size;) ends.push_back(at = std::min(size, at + step(random)));
    ways.push_back(ends);
  }
  return ways;
}

// Feeding `bytes` in any pieces gives the server the same output as feeding it whole.
void expect_same_whatever_the_chunking(std::string_view bytes, const Output& whole) {
  for (const auto& ends : chunkings(bytes.size())) {
    SCOPED_TRACE("in " + std::to_string(ends.size()) + " pieces");
    FrameGuard guard(kLimit);
    Output out;
    size_t at = 0;
    for (size_t end : ends) {
      guard.from_server(bytes.substr(at, end - at), out.client, out.server);
      at = end;
    }
    EXPECT_EQ(out.client, whole.client);
    EXPECT_EQ(out.server, whole.server);
  }
}

// ---- Frames that need no change ----

TEST(FrameGuard, FramesThatNeedNoChangePassUnchangedHoweverTheBytesArrive) {
  std::vector<std::string> frames = {
      settings(),
      frame(kSettings, kAck, 0, ""),
      window_update(0, 1000),
      frame(kPing, 0, 0, "12345678"),
      response_headers(1),
      // Several messages in one frame, the empty one and one exactly at the limit.
      data(1, grpc_message(body(10)) + grpc_message("") + grpc_message(body(kLimit))),
      // A message spanning three frames, its prefix whole in the first.
      data(1, prefix(90) + body(20)),
      data(1, body(30, 'b')),
      response_headers(3),
      data(3, grpc_message(body(5))),  // another stream, interleaved
      data(1, body(40, 'c')),
      padded_data(1, grpc_message(body(7)), 5),
      padded_data(3, "", 0),
      // A header block continued, on a stream that was never refused.
      frame(kHeaders, kEndStream, 3, "\x40\x0bgrpc-st"),
      frame(kContinuation, kEndHeaders, 3, "atus\x01\x30"),
      trailers(1),
      rst_stream(5, kCancel),
      frame(0x20, 0, 0, "an extension frame"),
      response_headers(7),
      data(7, "", kEndStream),
      frame(kGoaway, 0, 0, be(7, 4) + be(0, 4)),
  };
  // A frame whose length needs all three bytes of the length field.
  std::string big;
  while (big.size() < 0x10100) big += grpc_message(body(95));
  frames.insert(frames.end() - 1, {response_headers(9), data(9, big)});

  std::string stream;
  std::vector<size_t> frame_ends;
  for (const std::string& f : frames) frame_ends.push_back((stream += f).size());

  for (const auto& ends : chunkings(stream.size())) {
    SCOPED_TRACE("in " + std::to_string(ends.size()) + " pieces");
    FrameGuard guard(kLimit);
    Output out;
    size_t at = 0;
    for (size_t end : ends) {
      guard.from_server(std::string_view(stream).substr(at, end - at), out.client, out.server);
      at = end;
      // Only whole frames go out, each as soon as its last byte is in.
      auto done = std::upper_bound(frame_ends.begin(), frame_ends.end(), end);
      size_t whole = done == frame_ends.begin() ? 0 : *std::prev(done);
      ASSERT_EQ(out.client.size(), whole) << "after " << end << " bytes";
    }
    EXPECT_TRUE(out.client == stream) << "the output differs from the input";
    EXPECT_EQ(out.server, "");
  }
}

TEST(FrameGuard, SeesTheServerSettingsOnlyOnceTheWholeFrameIsIn) {
  struct Case {
    const char* name;
    std::string settings;
  };
  const Case cases[] = {
      {"with one setting", settings()},
      {"empty", frame(kSettings, 0, 0, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameGuard guard(kLimit);
    EXPECT_FALSE(guard.server_settings_seen());
    // The client's own SETTINGS say nothing about the server's.
    guard.from_client(kPreface + settings());
    EXPECT_FALSE(guard.server_settings_seen());
    for (size_t i = 0; i + 1 < c.settings.size(); ++i) {
      feed(guard, c.settings.substr(i, 1));
      ASSERT_FALSE(guard.server_settings_seen()) << "after " << i + 1 << " bytes";
    }
    EXPECT_EQ(feed(guard, c.settings.substr(c.settings.size() - 1)).client, c.settings);
    EXPECT_TRUE(guard.server_settings_seen());
    feed(guard, frame(kPing, 0, 0, "12345678"));
    EXPECT_TRUE(guard.server_settings_seen());
  }
}

// ---- Refusing a message from its prefix ----

TEST(FrameGuard, RefusesAMessageDeclaredOverTheLimitFromItsPrefix) {
  struct Case {
    const char* name;
    std::string earlier;  // DATA frames of stream 1 before, which pass unchanged
    std::string refused;  // the DATA frame with the oversized prefix
    std::string before;   // its data before that prefix, which the client still gets
    uint64_t declared;
  };
  const std::string three = grpc_message(body(3, 'x'));
  const Case cases[] = {
      {"the prefix starts the frame", "", data(1, prefix(kLimit + 1) + body(20)), "", kLimit + 1},
      {"the prefix alone", "", data(1, prefix(kLimit + 1)), "", kLimit + 1},
      {"after a whole message", "", data(1, three + prefix(500) + body(10)), three, 500},
      {"after two messages, the empty one last", "",
       data(1, three + grpc_message("") + prefix(200)), three + grpc_message(""), 200},
      {"after the end of a message begun earlier", data(1, prefix(30) + body(10)),
       data(1, body(20, 'm') + prefix(kLimit + 1) + body(3)), body(20, 'm'), kLimit + 1},
      {"after a message exactly at the limit", data(1, grpc_message(body(kLimit))),
       data(1, prefix(kLimit + 1)), "", kLimit + 1},
      {"only the top byte of the length set", "", data(1, prefix(0x01000000)), "", 0x01000000},
      {"the largest length", "", data(1, three + prefix(0xffffffff)), three, 0xffffffff},
      {"padded", "", padded_data(1, three + prefix(150) + body(4), 7), three, 150},
      {"padded, nothing before", "", padded_data(1, prefix(kLimit + 1), 0), "", kLimit + 1},
      {"the frame ending the stream", "", data(1, three + prefix(kLimit + 1), kEndStream), three,
       kLimit + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameGuard guard(kLimit);
    std::string opening = settings() + response_headers(1) + c.earlier;
    EXPECT_EQ(feed(guard, opening).client, opening);

    Output out = feed(guard, c.refused);
    std::vector<Frame> to_client = parse_frames(out.client);
    ASSERT_EQ(to_client.size(), c.before.empty() ? 1u : 2u);
    uint64_t received = 0;
    if (!c.before.empty()) {
      const Frame& f = to_client[0];
      EXPECT_EQ(f.type, kData);
      EXPECT_EQ(f.stream, 1u);
      EXPECT_EQ(f.flags & kEndStream, 0);
      EXPECT_EQ(data_bytes(f), c.before);
      received = f.payload.size();
    }
    expect_refusal_trailers(to_client.back(), 1, c.declared);

    ToServer to_server = read_to_server(out.server);
    EXPECT_EQ(to_server.cancelled, std::vector<uint32_t>{1});
    EXPECT_EQ(to_server.window, c.refused.size() - 9 - received);

    FrameGuard fresh(kLimit);
    expect_same_whatever_the_chunking(opening + c.refused, feed(fresh, opening + c.refused));
  }
}

TEST(FrameGuard, AfterARefusalDropsTheStreamsDataButKeepsItsHeaderBlocks) {
  FrameGuard guard(kLimit);
  // Stream 3 is in the middle of a message when stream 1 is refused.
  std::string opening =
      settings() + response_headers(1) + response_headers(3) + data(3, prefix(50) + body(20, 'p'));
  EXPECT_EQ(feed(guard, opening).client, opening);
  std::string refused = data(1, prefix(500) + body(10));
  Output out = feed(guard, refused);
  ASSERT_EQ(parse_frames(out.client).size(), 1u);
  expect_refusal_trailers(parse_frames(out.client)[0], 1, 500);
  EXPECT_EQ(read_to_server(out.server).window, refused.size() - 9);

  struct Step {
    const char* name;
    std::string bytes;
    bool forwarded;   // passes unchanged, else dropped
    uint32_t window;  // given back for a dropped frame
  };
  const Step steps[] = {
      {"more of the refused message", data(1, body(30)), false, 30},
      {"the rest of the other stream's message", data(3, body(30, 'q')), true, 0},
      {"padded data", padded_data(1, body(10), 6), false, 17},
      {"a small message after the refused one", data(1, grpc_message(body(5))), false, 10},
      {"the other stream at the limit", data(3, grpc_message(body(kLimit))), true, 0},
      {"trailers begun", frame(kHeaders, kEndStream, 1, "\x40\x0bgrpc-st"), true, 0},
      {"another stream's frame between", data(3, grpc_message(body(1))), true, 0},
      {"trailers continued", frame(kContinuation, kEndHeaders, 1, "atus\x01\x30"), true, 0},
      {"an empty DATA frame ending the stream", data(1, "", kEndStream), false, 0},
      {"the server's reset", rst_stream(1, 0), false, 0},
      {"a new stream", response_headers(5) + data(5, grpc_message(body(3))), true, 0},
  };
  std::string all = opening + refused;
  Output expected = {opening + out.client, out.server};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Output step = feed(guard, s.bytes);
    EXPECT_EQ(step.client, s.forwarded ? s.bytes : "");
    if (s.window == 0)
      EXPECT_EQ(step.server, "");
    else
      EXPECT_EQ(step.server, window_update(0, s.window));
    all += s.bytes;
    expected.client += step.client;
    expected.server += step.server;
  }

  // The other stream is refused on its own, from its own deframing.
  out = feed(guard, data(3, prefix(kLimit + 1)));
  ASSERT_EQ(parse_frames(out.client).size(), 1u);
  expect_refusal_trailers(parse_frames(out.client)[0], 3, kLimit + 1);
  ToServer to_server = read_to_server(out.server);
  EXPECT_EQ(to_server.cancelled, std::vector<uint32_t>{3});
  EXPECT_EQ(to_server.window, 5u);

  expect_same_whatever_the_chunking(all, expected);
}

// ---- A prefix split across DATA frames ----

TEST(FrameGuard, HoldsBackAPrefixSplitAcrossFramesUntilItIsWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // data payloads of stream 1, in order
    std::vector<size_t> held;         // prefix bytes held back after each frame
    bool end_stream;                  // the last frame ends the stream
    uint64_t refused;                 // the declared length refused, 0 when none is
    std::string before;               // for a refusal: the data the client still gets
  };
  const std::string p40 = prefix(40), p100 = prefix(kLimit), p20 = prefix(20);
  const std::string over = prefix(kLimit + 1), three = grpc_message(body(3, 'x'));
  const Case cases[] = {
      {"2 bytes, then 3", {p40.substr(0, 2), p40.substr(2) + body(40)}, {2, 0}, false, 0, ""},
      {"1 byte after a message, then 4, ending the stream",
       {three + p100.substr(0, 1), p100.substr(1) + body(kLimit)},
       {1, 0},
       true,
       0,
       ""},
      {"4 bytes, then 1 in the largest frame",
       {p40.substr(0, 4), p40.substr(4) + body(40) + grpc_message(body(20))},
       {4, 0},
       false,
       0,
       ""},
      {"over three frames",
       {p40.substr(0, 1), p40.substr(1, 2), p40.substr(3) + body(40)},
       {1, 3, 0},
       false,
       0,
       ""},
      {"the prefix's end alone, then the message",
       {grpc_message(body(10)) + p20.substr(0, 2), p20.substr(2), body(20, 'k')},
       {2, 0, 0},
       false,
       0,
       ""},
      {"two split prefixes",
       {three + p40.substr(0, 3), p40.substr(3) + body(40) + p20.substr(0, 2),
        p20.substr(2) + body(20)},
       {3, 2, 0},
       false,
       0,
       ""},
      {"oversized, 2 bytes after a message, then 3",
       {three + over.substr(0, 2), over.substr(2) + body(10)},
       {2, 0},
       false,
       kLimit + 1,
       three},
      {"oversized, 4 bytes, then 1",
       {over.substr(0, 4), over.substr(4) + body(20)},
       {4, 0},
       false,
       kLimit + 1,
       ""},
      {"oversized, over three frames",
       {over.substr(0, 1), over.substr(1, 2), over.substr(3)},
       {1, 3, 0},
       false,
       kLimit + 1,
       ""},
  };
  for (bool padded : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (padded ? ", padded" : ""));
      FrameGuard guard(kLimit);
      std::string opening = settings() + response_headers(1);
      EXPECT_EQ(feed(guard, opening).client, opening);

      std::string sent_data;  // data bytes of stream 1, as the server sent them
      uint64_t sent = 0, largest = 0;
      std::string input = opening;
      Output out;
      std::vector<Frame> to_client;
      for (size_t i = 0; i < c.frames.size(); ++i) {
        uint8_t flags = c.end_stream && i + 1 == c.frames.size() ? kEndStream : 0;
        std::string f =
            padded ? padded_data(1, c.frames[i], 3, flags) : data(1, c.frames[i], flags);
        input += f;
        sent += f.size() - 9;
        largest = std::max<uint64_t>(largest, f.size() - 9);
        sent_data += c.frames[i];
        guard.from_server(f, out.client, out.server);
        if (c.refused && i + 1 == c.frames.size()) break;
        // Everything but the held prefix bytes has gone out.
        to_client = parse_frames(out.client);
        std::string received;
        for (const Frame& r : to_client)
          if (r.type == kData) received += data_bytes(r);
        EXPECT_EQ(received, sent_data.substr(0, sent_data.size() - c.held[i]))
            << "after frame " << i + 1;
      }

      to_client = parse_frames(out.client);
      std::string received;
      uint64_t received_bytes = 0;
      for (size_t i = 0; i < to_client.size(); ++i) {
        const Frame& r = to_client[i];
        if (r.type != kData) {
          ASSERT_TRUE(c.refused && i + 1 == to_client.size()) << "unexpected frame";
          expect_refusal_trailers(r, 1, c.refused);
          continue;
        }
        EXPECT_EQ(r.stream, 1u);
        EXPECT_LE(r.payload.size(), largest);
        bool last = i + 1 == to_client.size();
        EXPECT_EQ((r.flags & kEndStream) != 0, c.end_stream && last);
        received += data_bytes(r);
        received_bytes += r.payload.size();
      }
      EXPECT_EQ(received, c.refused ? c.before : sent_data);
      if (c.refused) ASSERT_FALSE(to_client.empty() || to_client.back().type == kData);

      ToServer to_server = read_to_server(out.server);
      EXPECT_EQ(received_bytes + to_server.window, sent) << "the connection window leaks";
      EXPECT_EQ(to_server.cancelled,
                c.refused ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
      expect_same_whatever_the_chunking(input, {opening + out.client, out.server});
    }
  }
}

// ---- The client's frame boundaries ----

TEST(FrameGuard, FindsTheClientsFrameBoundariesHoweverTheBytesArrive) {
  std::vector<std::string> pieces = {
      kPreface,
      settings(),
      frame(kSettings, kAck, 0, ""),
      window_update(0, 5000),
      frame(kHeaders, kEndHeaders, 1, body(300)),
      data(1, grpc_message(body(0x010203 - 5))),  // a length in all three bytes
      data(1, "", kEndStream),
      rst_stream(1, kCancel),
  };
  std::string bytes;
  std::vector<size_t> boundaries;
  for (const std::string& p : pieces) boundaries.push_back((bytes += p).size());

  auto ways = chunkings(bytes.size());
  // The preface and a frame in one piece, then the rest of the frames with part of one.
  ways.push_back({24 + 15 + 4, boundaries[4] + 10, bytes.size()});
  for (const auto& ends : ways) {
    SCOPED_TRACE("in " + std::to_string(ends.size()) + " pieces");
    FrameGuard guard(kLimit);
    ASSERT_FALSE(guard.client_at_boundary());
    EXPECT_EQ(guard.from_client(""), 0u);
    EXPECT_FALSE(guard.client_at_boundary());
    size_t at = 0;
    for (size_t end : ends) {
      size_t led_up = guard.from_client(std::string_view(bytes).substr(at, end - at));
      auto last = std::upper_bound(boundaries.begin(), boundaries.end(), end);
      size_t expected = 0;
      if (last != boundaries.begin() && *std::prev(last) > at) expected = *std::prev(last) - at;
      ASSERT_EQ(led_up, expected) << "for bytes " << at << " to " << end;
      bool at_boundary = std::binary_search(boundaries.begin(), boundaries.end(), end);
      ASSERT_EQ(guard.client_at_boundary(), at_boundary) << "after " << end << " bytes";
      at = end;
    }
  }
}

TEST(FrameGuard, AClientResetOfARefusedStreamLeavesTheOtherStreamsFlowing) {
  FrameGuard guard(kLimit);
  std::string opening = settings() + response_headers(1) + response_headers(3) +
                        response_headers(5) + data(3, prefix(60) + body(10)) +
                        data(5, grpc_message(body(4)) + prefix(20).substr(0, 2));
  ASSERT_EQ(guard.from_client(kPreface + settings()), kPreface.size() + settings().size());
  feed(guard, opening);
  Output out = feed(guard, data(1, prefix(kLimit + 1)));
  ASSERT_EQ(read_to_server(out.server).cancelled, std::vector<uint32_t>{1});

  // The client resets the refused stream and the one whose prefix is held back.
  std::string resets = rst_stream(1, 0) + rst_stream(5, kCancel);
  EXPECT_EQ(guard.from_client(resets), resets.size());
  EXPECT_TRUE(guard.client_at_boundary());

  std::string later = data(3, body(50)) + data(3, grpc_message(body(kLimit))) + trailers(3) +
                      response_headers(7) + data(7, grpc_message(body(8))) + trailers(7);
  out = feed(guard, later);
  EXPECT_EQ(out.client, later);
  // The two prefix bytes held back from stream 5 never reach the client: their share of
  // the connection window goes back with the guard's next frames.
  EXPECT_EQ(out.server, window_update(0, 2));
}

}  // namespace
}  // namespace qz::proto
