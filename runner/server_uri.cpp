/*
 * Turns the server text into its parts and decides whether a channel to it uses TLS. The text is
 * tried as a path starting with '/', then as a scheme with "://", then as a bare authority; the
 * last two share one splitter for host and port. The origin check needs both the text and its
 * parsed form, and is stricter: it refuses user information, paths other than "/" and plain HTTP
 * outside three loopback hosts. Failures are thrown.
 */
#include "runner/server_uri.hpp"

#include <algorithm>
#include <cctype>

#include "common/error.hpp"

namespace qz {

namespace {

[[noreturn]] void invalid(std::string reason) { throw Error("invalid URI", {std::move(reason)}); }

// Characters a URI may hold at all (unreserved, reserved and '%').
bool is_uri_char(unsigned char c) {
  // The unsigned parameter matters: isalnum is undefined for negative values, which a plain char
  // above 127 may have. A '%' passes without a look at the digits after it.
  if (std::isalnum(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(char(c)) != std::string_view::npos;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Splits "host[:port]" and checks the port; user information before an '@' is skipped
// (the origin check refuses any '@' later).
void parse_authority(std::string_view authority, ServerUri& uri) {
  if (authority.empty()) invalid("invalid authority");
  uri.authority = std::string(authority);
  std::string_view host_port = authority;
  if (auto at = host_port.rfind('@'); at != std::string_view::npos) {
    host_port = host_port.substr(at + 1);
  }
  std::string_view host = host_port;
  std::optional<std::string_view> port;
  // Nothing may follow the '@' ("j@"): the empty host is left to the checks below.
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) invalid("invalid authority");
    host = host_port.substr(0, close + 1);
    auto rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') invalid("invalid authority");
      port = rest.substr(1);
    }
  } else if (auto colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    // A second colon outside brackets is refused, so "::1" fails here, with an empty host and ":1"
    // as its port.
    if (port->find(':') != std::string_view::npos) invalid("invalid authority");
  }
  if (host.empty() && authority.find('@') == std::string_view::npos) invalid("invalid authority");
  if (port) {
    // The order protects stoul: when it runs, the text is one to five digits, so it can neither
    // throw nor overflow. "65535" passes, "65536" does not, and "00080" gives 80.
    if (port->empty() || port->size() > 5 ||
        !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(*port)) > 65535) {
      invalid("invalid port");
    }
    uri.port = uint16_t(std::stoul(std::string(*port)));
  }
  uri.host = std::string(host);
}

std::string path_without_query(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  return std::string(rest.substr(0, rest.find('?')));
}

}  // namespace

ServerUri parse_server_uri(std::string_view text) {
  if (text.empty()) invalid("empty string");
  if (!std::all_of(text.begin(), text.end(), [](char c) { return is_uri_char(c); })) {
    invalid("invalid uri character");
  }
  ServerUri uri;
  if (text.front() == '/') {
    uri.path = path_without_query(text);
    return uri;
  }
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    if (!is_scheme(text.substr(0, sep))) invalid("invalid scheme");
    std::string scheme(text.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    uri.scheme = scheme;
    std::string_view rest = text.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    parse_authority(rest.substr(0, end), uri);
    uri.path = end == std::string_view::npos ? "" : path_without_query(rest.substr(end));
    return uri;
  }
  // Neither a scheme nor a path: the whole text must be an authority.
  if (text.find_first_of("/?#") != std::string_view::npos) invalid("invalid format");
  parse_authority(text, uri);
  return uri;
}

bool check_server_origin(std::string_view text, const ServerUri& uri) {
  std::string path = uri.path.value_or("");
  if (uri.scheme && path.empty()) path = "/";
  if (path != "/" || text.find('@') != std::string_view::npos) {
    throw Error("Use a gRPC server origin");
  }
  if (uri.scheme == "https") return true;
  // Hosts are compared as written, brackets and case included, so "LOCALHOST" is refused.
  if (uri.scheme == "http" &&
      (uri.host == "localhost" || uri.host == "127.0.0.1" || uri.host == "[::1]")) {
    return false;
  }
  throw Error("HTTPS required outside loopback");
}

}  // namespace qz
