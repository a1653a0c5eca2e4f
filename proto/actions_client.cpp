/*
 * Turns each Actions method into a CallReactor started on the awaiting coroutine's executor. Calls
 * with a single reply read that message and then the final status, while streaming calls wait for
 * the headers and hand the caller a ResponseStream to read on from. The request is either one
 * message moved into the call or a queue that the call's pump drains. The calls share nothing but
 * the channel.
 */
#include "proto/actions_client.hpp"

#include "proto/call_reactor.hpp"

namespace qz::proto {

namespace detail {

// The number is carried over unchanged, so StatusCode must number its codes as gRPC does, for
// example 13 for Internal.
RpcStatus to_rpc_status(const grpc::Status& status) {
  return RpcStatus(static_cast<StatusCode>(status.error_code()), status.error_message());
}

}  // namespace detail

namespace {

// The generic stub addresses a method by this path alone, so a wrong one shows up only when the
// server answers the call.
constexpr const char* kRegister = "/qz.actions.v1.Actions/Register";
constexpr const char* kControl = "/qz.actions.v1.Actions/Control";
constexpr const char* kSession = "/qz.actions.v1.Actions/Session";
constexpr const char* kSnapshot = "/qz.actions.v1.Actions/Snapshot";
constexpr const char* kChunks = "/qz.actions.v1.Actions/Chunks";
constexpr const char* kUpload = "/qz.actions.v1.Actions/Upload";
constexpr const char* kRestore = "/qz.actions.v1.Actions/Restore";

template <typename Resp, typename Req>
asio::awaitable<ResponseStream<Resp>> open_stream(const std::shared_ptr<grpc::Channel>& channel,
                                                  const char* method, Req request) {
  auto executor = co_await asio::this_coro::executor;
  auto call = detail::CallReactor<Req, Resp>::start(executor, channel, method, std::move(request));
  // Made before the wait, so that a task dropped while waiting for the headers still cancels its
  // call.
  ResponseStream<Resp> stream(call);
  co_await call->wait_headers();
  co_return stream;
}

}  // namespace

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  // -1 means no limit; gRPC's default would refuse received messages above 4 MiB.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return args;
}

ActionsClient::ActionsClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)) {}

asio::awaitable<Credential> ActionsClient::Register(RegisterRequest request) const {
  auto executor = co_await asio::this_coro::executor;
  auto call = detail::CallReactor<RegisterRequest, Credential>::start(executor, channel_, kRegister,
                                                                      std::move(request));
  ResponseStream<Credential> guard(call);  // cancels the call if this task is dropped
  // A failed call throws here; an empty reply means the server ended with OK but sent no message.
  auto reply = co_await call->read();
  if (!reply) throw RpcStatus(StatusCode::kInternal, "Missing response message.");
  // A server can send its message and still fail the call, so the reply counts only once the
  // status is OK.
  co_await call->read_status();
  co_return std::move(*reply);
}

asio::awaitable<void> ActionsClient::Control(ControlRequest request) const {
  auto executor = co_await asio::this_coro::executor;
  auto call = detail::CallReactor<ControlRequest, Ack>::start(executor, channel_, kControl,
                                                              std::move(request));
  ResponseStream<Ack> guard(call);
  auto reply = co_await call->read();
  if (!reply) throw RpcStatus(StatusCode::kInternal, "Missing response message.");
  co_await call->read_status();
}

asio::awaitable<ResponseStream<Dispatch>> ActionsClient::Session(
    std::shared_ptr<RequestQueue<RunnerReport>> requests) const {
  auto executor = co_await asio::this_coro::executor;
  // The pump starts along with the call, so reports already queued may go out while the headers
  // are still awaited.
  auto call = detail::CallReactor<RunnerReport, Dispatch>::start(executor, channel_, kSession,
                                                                 std::move(requests));
  ResponseStream<Dispatch> stream(call);
  co_await call->wait_headers();
  co_return stream;
}

asio::awaitable<ResponseStream<Source>> ActionsClient::Snapshot(SnapshotRequest request) const {
  co_return co_await open_stream<Source>(channel_, kSnapshot, std::move(request));
}

asio::awaitable<ResponseStream<Block>> ActionsClient::Chunks(ChunksRequest request) const {
  co_return co_await open_stream<Block>(channel_, kChunks, std::move(request));
}

asio::awaitable<ResponseStream<Output>> ActionsClient::Restore(RestoreRequest request) const {
  co_return co_await open_stream<Output>(channel_, kRestore, std::move(request));
}

asio::awaitable<void> ActionsClient::Upload(
    std::shared_ptr<RequestQueue<OutputPiece>> requests) const {
  auto executor = co_await asio::this_coro::executor;
  auto call = detail::CallReactor<OutputPiece, Ack>::start(executor, channel_, kUpload,
                                                           std::move(requests));
  ResponseStream<Ack> guard(call);
  // Returns as soon as the server answers or ends the call, even if the queue is still open.
  // read_status() below then stops the pump, and pieces still queued may stay unsent.
  auto reply = co_await call->read();
  if (!reply) throw RpcStatus(StatusCode::kInternal, "Missing response message.");
  co_await call->read_status();
}

}  // namespace qz::proto
