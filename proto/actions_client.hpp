// The client of the qz.actions.v1.Actions service. Copies are cheap and share one
// channel; their calls run side by side. Every failure of a call is an RpcStatus.
//
// The channel should be made with channel_arguments() (or arguments built on them): the
// runner applies its own 4 MiB limit to received messages, so gRPC's limit is lifted.
#pragma once

#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <boost/asio/awaitable.hpp>

#include "proto/messages.hpp"
#include "proto/output_piece.hpp"
#include "proto/request_queue.hpp"
#include "proto/response_stream.hpp"

namespace qz::proto {

namespace asio = boost::asio;

// Channel arguments every Actions channel starts from.
grpc::ChannelArguments channel_arguments();

class ActionsClient {
 public:
  explicit ActionsClient(std::shared_ptr<grpc::Channel> channel);

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // Unary calls; a call whose response holds no message fails with Internal,
  // "Missing response message.".
  asio::awaitable<Credential> Register(RegisterRequest request) const;
  asio::awaitable<void> Control(ControlRequest request) const;

  // Bidirectional: the requests are taken from `requests` until it is closed. Returns
  // once the server has answered with its response headers; a refusal throws at once.
  asio::awaitable<ResponseStream<Dispatch>> Session(
      std::shared_ptr<RequestQueue<RunnerReport>> requests) const;

  // Server streaming.
  asio::awaitable<ResponseStream<Source>> Snapshot(SnapshotRequest request) const;
  asio::awaitable<ResponseStream<Block>> Chunks(ChunksRequest request) const;
  asio::awaitable<ResponseStream<Output>> Restore(RestoreRequest request) const;

  // Client streaming: the items of `requests` until it is closed, each sent as the Output
  // of its fields without a copy of its data; the Ack is dropped.
  asio::awaitable<void> Upload(std::shared_ptr<RequestQueue<OutputPiece>> requests) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace qz::proto
