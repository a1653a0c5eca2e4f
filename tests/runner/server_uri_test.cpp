/*
 * Feeds server addresses through the parser and then the origin check, and compares the outcome as
 * text. An address has to pass both: the parser refuses malformed text, and the check decides
 * between TLS, plain text and refusal. The last test looks at the parsed parts themselves.
 */
#include "runner/server_uri.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/error.hpp"

namespace qz {
namespace {

// The outcome of the checks: "tls", "plain" or the error's message (and cause). The text
// is parsed from a buffer of exactly its size, so that under ASan a read past its end
// (such as the host of "j@") is caught.
std::string check(std::string_view given) {
  std::vector<char> exact(given.begin(), given.end());
  std::string_view text(exact.data(), exact.size());
  try {
    return check_server_origin(text, parse_server_uri(text)) ? "tls" : "plain";
  } catch (const Error& e) {
    return e.causes().empty() ? e.message() : e.message() + ": " + e.causes().front();
  }
}

TEST(ServerOrigin, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://ci.example.com", "tls"},
      {"https://ci.example.com:8443", "tls"},
      {"https://ci.example.com:8443/", "tls"},
      {"https://ci.example.com/?x=1", "tls"},
      {"HTTPS://ci.example.com", "tls"},
      {"https://127.0.0.1:1", "tls"},
      {"https://ci.example.com/api", "Use a gRPC server origin"},
      {"https://user@ci.example.com", "Use a gRPC server origin"},
      {"https://ci.example.com/?next=a@b", "Use a gRPC server origin"},
      {"ci.example.com:443", "Use a gRPC server origin"},
      {"127.0.0.1:50051", "Use a gRPC server origin"},
      {"/", "HTTPS required outside loopback"},
      {"http://localhost:1", "plain"},
      {"http://127.0.0.1:50051", "plain"},
      {"http://[::1]:50051/", "plain"},
      {"http://localhost", "plain"},
      {"http://LOCALHOST:1", "HTTPS required outside loopback"},
      {"http://127.0.0.2:1", "HTTPS required outside loopback"},
      {"http://ci.example.com", "HTTPS required outside loopback"},
      {"ftp://ci.example.com", "HTTPS required outside loopback"},
      {"", "invalid URI: empty string"},
      {"https://", "invalid URI: invalid authority"},
      {"https://host:65535", "tls"},
      {"https://host:65536", "invalid URI: invalid port"},
      {"https://host:99999", "invalid URI: invalid port"},
      {"j@", "Use a gRPC server origin"},
      {"https://j@", "Use a gRPC server origin"},
      {"https://j@[", "invalid URI: invalid authority"},
      {"https://host:12ab", "invalid URI: invalid port"},
      {"https://ho st", "invalid URI: invalid uri character"},
      {"1ttp://host", "invalid URI: invalid scheme"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(check(text), expected) << text;
}

TEST(ServerOrigin, HostAndPort) {
  ServerUri uri = parse_server_uri("http://[::1]:50051");
  // The host keeps its brackets, so code that needs the bare IPv6 address must strip them.
  EXPECT_EQ(uri.host, "[::1]");
  EXPECT_EQ(uri.port, 50051);
  EXPECT_EQ(uri.scheme, "http");
  // A missing path stays empty and is not turned into "/".
  EXPECT_EQ(uri.path, "");
}

}  // namespace
}  // namespace qz
