// Feeds arbitrary text to the server URI parser and the origin checks. Each may refuse
// the text only with its own errors; an accepted origin's host lies inside the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/error.hpp"
#include "runner/server_uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qz::ServerUri uri;
  try {
    uri = qz::parse_server_uri(text);
  } catch (const qz::Error& e) {
    if (e.message() != "invalid URI" || e.causes().size() != 1) std::abort();
    return 0;
  }
  if (text.find(uri.host) == std::string_view::npos) std::abort();
  try {
    qz::check_server_origin(text, uri);
    // A server the runner talks to names an https or http host and has no user part.
    if (text.find('@') != std::string_view::npos || !uri.scheme) std::abort();
  } catch (const qz::Error& e) {
    if (e.message() != "Use a gRPC server origin" &&
        e.message() != "HTTPS required outside loopback")
      std::abort();
  }
  return 0;
}
