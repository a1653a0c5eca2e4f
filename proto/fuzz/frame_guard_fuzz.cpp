// libFuzzer target for the frame guard: the input is cut into pieces, each going to the
// server's or the client's side by its first byte. Whatever the bytes, the guard must not
// fail, and the client receives only whole frames.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/frame_guard.hpp"

namespace {

// Whole frames only: the 24-bit lengths must add up to the text exactly.
void check_whole_frames(std::string_view bytes) {
  while (!bytes.empty()) {
    if (bytes.size() < 9) std::abort();
    size_t length =
        (size_t(uint8_t(bytes[0])) << 16) | (size_t(uint8_t(bytes[1])) << 8) | uint8_t(bytes[2]);
    if (bytes.size() < 9 + length) std::abort();
    bytes.remove_prefix(9 + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz::proto::FrameGuard guard(100);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string to_client, to_server;
  while (!input.empty()) {
    uint8_t control = uint8_t(input[0]);
    input.remove_prefix(1);
    size_t length = std::min<size_t>(input.size(), control & 0x7f);
    std::string_view piece = input.substr(0, length);
    input.remove_prefix(length);
    if (control & 0x80) {
      if (guard.from_client(piece) > piece.size()) std::abort();
    } else {
      to_client.clear();
      to_server.clear();
      guard.from_server(piece, to_client, to_server);
      check_whole_frames(to_client);
      check_whole_frames(to_server);
    }
  }
  return 0;
}
