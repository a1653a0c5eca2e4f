// The runner's own connection to the server, relayed to gRPC through the frame guard: a
// response message over the limit ends its call with the runner's OutOfRange status, and
// the connection goes on serving every call after it.
#include "runner/server_relay.hpp"

#include <gtest/gtest.h>

#include "proto/actions_client.hpp"
#include "runner/channel.hpp"
#include "tests/proto/run_async.hpp"
#include "tests/support/reference_server.hpp"

namespace qz {
namespace {

namespace pb = qz::test::pb;
using boost::asio::awaitable;
using proto::RpcStatus;

class RelayedChannelTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(awaitable<T> task) {
    return test::run_async(io, std::move(task));
  }
  // The status of a Chunks stream that fails, and how many Blocks came before it.
  std::pair<size_t, std::string> failed_chunks(proto::ActionsClient& client) {
    size_t received = 0;
    try {
      run([&]() -> awaitable<void> {
        auto stream = co_await client.Chunks({"L", {"id"}});
        while (co_await stream.next()) ++received;
      }());
    } catch (const RpcStatus& status) {
      return {received, status.message()};
    }
    return {received, "the call did not fail"};
  }

  boost::asio::io_context io;
  test::ReferenceServer server;
};

pb::Block block(size_t data_bytes) {
  pb::Block b;
  b.set_data(std::string(data_bytes, 'x'));
  return b;
}

TEST_F(RelayedChannelTest, RefusedMessagesEndTheirCallsAndTheConnectionGoesOn) {
  const pb::Block big = block(4 * 1024 * 1024 - 4);  // 4194305 bytes with its key and length
  ASSERT_EQ(big.ByteSizeLong(), 4194305u);
  proto::ActionsClient client(run(open_server_channel("http://" + server.address())));
  // Each refused stream leaves bytes the guard dropped; were the connection window not
  // given back for them, the later calls would stall.
  for (size_t before : {0, 2, 1, 3}) {
    std::vector<pb::Block> items(before, block(1000));
    items.push_back(big);
    items.push_back(block(10));  // never reaches the client
    server.stream_items<pb::Block>("Chunks", items);
    for (int round = 0; round < 10; ++round) {
      auto [received, failure] = failed_chunks(client);
      EXPECT_EQ(received, before) << "round " << round;
      EXPECT_EQ(failure,
                "code: 'Operation was attempted past the valid range', message: \"Error, "
                "decoded message length too large: found 4194305 bytes, the limit is: "
                "4194304 bytes\"")
          << "round " << round;
    }
  }
  // A message of exactly the limit passes, and so do the headers of later calls.
  const pb::Block limit = block(4 * 1024 * 1024 - 5);
  ASSERT_EQ(limit.ByteSizeLong(), 4194304u);
  server.stream_items<pb::Block>("Chunks", {limit, block(3)});
  size_t sizes = 0;
  run([&]() -> awaitable<void> {
    auto stream = co_await client.Chunks({"L", {"id"}});
    while (auto b = co_await stream.next()) sizes += b->data.size();
  }());
  EXPECT_EQ(sizes, limit.data().size() + 3);
}

TEST_F(RelayedChannelTest, ARefusedStreamLeavesTheOthersOnTheConnectionAlone) {
  proto::ActionsClient client(run(open_server_channel("http://" + server.address())));
  // A Snapshot stream stays open while a Chunks stream beside it is refused.
  std::atomic<bool> refused{false};
  server.on("Snapshot", [&](test::ServerCall& call) {
    call.read_all();
    pb::Source s;
    s.set_path("first");
    call.write(s);
    while (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s.set_path("second");
    call.write(s);
    return grpc::Status::OK;
  });
  server.stream_items<pb::Block>("Chunks", {block(4 * 1024 * 1024)});
  std::vector<std::string> paths;
  run([&]() -> awaitable<void> {
    auto snapshot = co_await client.Snapshot({"L"});
    paths.push_back((co_await snapshot.next())->path);
    auto chunks = co_await client.Chunks({"L", {"id"}});
    try {
      co_await chunks.next();
    } catch (const RpcStatus&) {
      refused = true;
    }
    while (auto s = co_await snapshot.next()) paths.push_back(s->path);
  }());
  EXPECT_TRUE(refused);
  EXPECT_EQ(paths, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace qz
