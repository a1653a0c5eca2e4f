// The gRPC channel to the server: origin and TLS rules, fixed keep-alive and connect
// settings, and an eager connect.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <grpcpp/channel.h>

#include <boost/asio/awaitable.hpp>
#include "proto/actions_client.hpp"

namespace qz {

namespace asio = boost::asio;

struct ChannelSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds keepalive_interval{10'000};
  std::chrono::milliseconds keepalive_timeout{8'000};
};

// Checks the server text, builds the TLS settings for https (the compiled-in web roots
// plus the PEM file named by QZ_TLS_CA) and connects, waiting until the connection can
// take calls. Failures of the connection are "transport error" with the cause.
asio::awaitable<std::shared_ptr<grpc::Channel>> open_server_channel(std::string_view server,
                                                                    ChannelSettings settings = {});

// The server client over a freshly opened channel (see open_server_channel).
asio::awaitable<proto::ActionsClient> connect_server(std::string_view server,
                                                     ChannelSettings settings = {});

}  // namespace qz
