// The server text as a URI, and the checks that make it a server origin the runner will
// talk to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz {

struct ServerUri {
  std::optional<std::string> scheme;  // lower case
  std::string authority;              // host and optional port, as written
  std::string host;                   // "[::1]" keeps its brackets
  std::optional<uint16_t> port;
  std::optional<std::string> path;  // without the query; nothing for a bare authority
};

// Parses the text as a URI; throws "invalid URI" with the reason as its cause.
ServerUri parse_server_uri(std::string_view text);

// The origin and scheme checks: "Use a gRPC server origin" and
// "HTTPS required outside loopback". Returns whether the channel uses TLS.
bool check_server_origin(std::string_view text, const ServerUri& uri);

}  // namespace qz
