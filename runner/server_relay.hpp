// The runner's one connection to its server. The runner makes the connection itself (TCP,
// then TLS for https) and hands the gRPC client the local end of a relay through which
// every byte passes, so that a frame guard (proto/frame_guard.hpp) can refuse an oversized
// response message before gRPC buffers it. gRPC speaks plain HTTP/2 to the relay; the
// relay speaks it to the server, inside TLS where the scheme asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <boost/asio/awaitable.hpp>

namespace qz {

struct ServerEndpoint {
  std::string host;  // as the server text writes it; an IPv6 address in brackets
  uint16_t port = 0;
  bool tls = false;
  std::string roots_pem;  // the trust roots, for TLS
};

// Resolves the host, connects, does the TLS handshake (the server certificate checked
// against the roots and the host, ALPN "h2" required) and waits for the server's side of
// the HTTP/2 handshake, all within `timeout`. Returns a channel whose one connection is
// this one: it does not connect again once the connection is lost. Failures are thrown
// as an Error whose message is the cause, such as "connection timed out" or "HTTP/2 was
// not negotiated.".
boost::asio::awaitable<std::shared_ptr<grpc::Channel>> open_relayed_channel(
    const ServerEndpoint& endpoint, grpc::ChannelArguments args, std::chrono::milliseconds timeout);

}  // namespace qz
