// Stands between the runner's gRPC client and the server's HTTP/2 connection and refuses a
// response message that is over the size limit from the length in its 5-byte gRPC prefix,
// before any of its bytes reach the client. gRPC would otherwise open the stream's window
// until the whole declared message is buffered, and only then check its size: a server
// could make the runner hold gigabytes.
//
// A refused message ends its call as if the server had sent trailers with the status
// OutOfRange and the runner's "Error, decoded message length too large: ..." text. The
// guard tells the server with RST_STREAM (CANCEL), drops whatever the server still sends
// on that stream except header blocks (the client's header decoder must see every one to
// stay in step with the server's), and gives the connection window back for every byte it
// drops (WINDOW_UPDATE on stream 0), so that the other calls keep flowing. Frames the guard
// does not need to change pass unchanged.
//
// The guard only looks at bytes; the relay that moves them calls it from one thread, or
// under one lock, for both directions. Frames it sends to the server itself must go out
// between the client's frames: the relay writes them where from_client() says a frame of
// the client's ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qz::proto {

// What the client is to receive from one from_server() call, without copying what passes
// unchanged: pieces that are spans of the bytes given to that call, and bytes the guard
// wrote itself. Valid while those bytes are.
class ClientBytes {
 public:
  void start(std::string_view input);
  void append(std::string_view bytes);  // a span of the input is kept as a reference
  void push_back(char c) { append(std::string_view(&c, 1)); }
  bool empty() const { return pieces_.empty(); }

  template <typename F>
  void for_each(F&& f) const {
    for (const Piece& p : pieces_)
      f((p.made ? std::string_view(made_) : input_).substr(p.offset, p.length));
  }

 private:
  struct Piece {
    bool made;
    size_t offset, length;
  };
  std::string_view input_;
  std::vector<Piece> pieces_;
  std::string made_;
};

class FrameGuard {
 public:
  explicit FrameGuard(size_t message_limit);

  // As below, with the client's bytes as pieces (see ClientBytes).
  void from_server(std::string_view bytes, ClientBytes& to_client, std::string& to_server);

  // The next bytes the server sent. Appends to `to_client` what the client is to receive
  // (whole frames only; the bytes of a frame not yet complete are kept until it is), and
  // to `to_server` the guard's own frames for the server.
  void from_server(std::string_view bytes, std::string& to_client, std::string& to_server);

  // The next bytes the client sent, all of which go on to the server unchanged. Returns
  // how many of them lead up to the last frame boundary among them; 0 when no frame of
  // the client's ends in them.
  size_t from_client(std::string_view bytes);

  // Whether everything the client has sent so far ends at a frame boundary. Its
  // connection preface counts as one frame: false until the preface is whole.
  bool client_at_boundary() const;

  // Whether the server has sent its first SETTINGS frame: its side of the HTTP/2
  // handshake is done.
  bool server_settings_seen() const { return settings_seen_; }

 private:
  // Where a stream's response stands in its gRPC messages.
  struct Deframer {
    char prefix[5] = {};
    size_t prefix_have = 0;  // bytes of the next message's prefix seen so far
    uint64_t remaining = 0;  // bytes of the current message still to come
    std::string held;        // prefix bytes kept back from the client, never yet sent
  };

  void server_frame(std::string_view frame, ClientBytes& to_client, std::string& to_server);
  void server_data(Deframer& d, std::string_view frame, ClientBytes& to_client,
                   std::string& to_server);
  void refuse(uint32_t stream, uint64_t length, ClientBytes& to_client, std::string& to_server);

  size_t limit_;
  bool settings_seen_ = false;
  std::string server_partial_;  // the start of a frame of the server's not yet complete
  std::unordered_map<uint32_t, Deframer> streams_;  // responses under way, from their headers
  std::set<uint32_t> refused_;
  std::string owed_to_server_;  // the guard's frames due at the next from_server()  // refused,
                                // until the server or the client ends them

  // The client's side: the preface, then frames; how many bytes of the current piece are
  // still to come, and the current frame header while it is incomplete.
  size_t client_preface_left_;
  uint64_t client_frame_left_ = 0;
  std::string client_header_;
};

}  // namespace qz::proto
