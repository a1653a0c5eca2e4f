// Where an abandoned call lets go of its channel. The reactor's context may hold the last
// reference to the channel; destroying the channel inside one of gRPC's reactions tears
// down the callback queue that gRPC's own thread is still polling. So the last reference
// must end up on the executor the call was started on, whatever the kind of call.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "proto/call_reactor.hpp"
#include "tests/support/reference_server.hpp"

namespace qz::proto {
namespace {

using qz::test::ReferenceServer;
using qz::test::ServerCall;
namespace asio = boost::asio;

// What the test keeps of a started call: nothing that owns it.
struct Abandoned {
  // True once gRPC has given the call's final status (or the reactor is already gone).
  std::function<bool()> ended;
  std::weak_ptr<void> reactor;
};

template <typename Req, typename Resp, typename Arg>
Abandoned start_and_abandon(const asio::any_io_executor& executor,
                            const std::shared_ptr<grpc::Channel>& channel,
                            const std::string& method, Arg arg) {
  auto call = detail::CallReactor<Req, Resp>::start(executor, channel, method, std::move(arg));
  call->abandon();
  std::weak_ptr<detail::CallReactor<Req, Resp>> weak = call;
  return {[weak] {
            auto alive = weak.lock();
            return !alive || alive->ended();
          },
          weak};
}

struct CallKind {
  std::string method;
  // Starts the call on `executor`; request streams are pumped on `pump`.
  std::function<Abandoned(const asio::any_io_executor& executor,
                          const std::shared_ptr<grpc::Channel>&, asio::io_context& pump)>
      start;
};

std::string path(const std::string& method) { return "/qz.actions.v1.Actions/" + method; }

template <typename Req, typename Resp>
CallKind single_request(const std::string& method, Req request) {
  return {method, [method, request](const auto& executor, const auto& channel, auto&) {
            return start_and_abandon<Req, Resp>(executor, channel, path(method), request);
          }};
}

template <typename Req, typename Resp>
CallKind request_stream(const std::string& method) {
  return {method, [method](const auto& executor, const auto& channel, asio::io_context& pump) {
            auto queue = std::make_shared<RequestQueue<Req>>(pump, 4);
            return start_and_abandon<Req, Resp>(executor, channel, path(method), queue);
          }};
}

TEST(CallRelease, AnAbandonedCallReleasesItsChannelOnlyWhenItsExecutorRuns) {
  const std::vector<CallKind> kinds = {
      single_request<RegisterRequest, Credential>("Register", {"t", "n"}),
      single_request<ControlRequest, Ack>("Control", {"t", "pause"}),
      single_request<SnapshotRequest, Source>("Snapshot", {"L"}),
      single_request<ChunksRequest, Block>("Chunks", {"L", {"id"}}),
      single_request<RestoreRequest, Output>("Restore", {"L"}),
      request_stream<RunnerReport, Dispatch>("Session"),
      request_stream<Output, Ack>("Upload"),
  };
  ReferenceServer server;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.method);
    server.on(kind.method, [](ServerCall& call) {
      call.wait_cancelled();
      return grpc::Status::OK;
    });
    asio::io_context io;  // never run by another thread: only io.poll() below
    asio::io_context pump;
    auto pump_work = asio::make_work_guard(pump);
    std::thread pump_thread([&] { pump.run(); });

    std::weak_ptr<grpc::Channel> channel_seen;
    Abandoned call;
    {
      auto channel = server.channel();  // the only owner besides the call
      channel_seen = channel;
      call = kind.start(io.get_executor(), channel, pump);
    }
    // Wait for gRPC to end the call; the request pump, if any, finishes on its own thread.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!call.ended() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(call.ended()) << "the call never ended";
    pump_work.reset();
    pump_thread.join();

    EXPECT_FALSE(channel_seen.expired()) << "the channel was released inside gRPC";
    EXPECT_FALSE(call.reactor.expired());
    io.poll();
    EXPECT_TRUE(call.reactor.expired());
    EXPECT_TRUE(channel_seen.expired());
  }
}

}  // namespace
}  // namespace qz::proto
