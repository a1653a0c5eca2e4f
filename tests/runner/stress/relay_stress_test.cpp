// The runner's relayed connection torn down at random moments: a channel dropped while its
// streams are flowing, while a refused message is being skipped, or right after it was
// opened. Every call the server saw must end, and nothing may crash or leak (run under
// AddressSanitizer as well). The connection's own thread ends with it.
//
// QZ_STRESS_REPEATS sets the number of channels (default 50).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "proto/actions_client.hpp"
#include "runner/channel.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/stress_repeats.hpp"

namespace qz {
namespace {

namespace pb = qz::test::pb;

// The relay threads of this process, by their name in /proc (the test's own view).
size_t relay_threads() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "qz-relay") ++count;
  }
  return count;
}

size_t repeats() { return test::stress_repeats(50); }

TEST(RelayStress, ChannelsDroppedAtRandomMomentsEndEveryCall) {
  grpc_init();  // gRPC stays initialised between channels, as in the runner's process
  test::ReferenceServer server;
  // Snapshot streams small items until the runner gives it up; Chunks sends one Block,
  // then one over the limit, then more.
  server.on("Snapshot", [](test::ServerCall& call) {
    call.read_all();
    pb::Source s;
    s.set_path(std::string(100, 'p'));
    while (call.write(s)) {
    }
    return grpc::Status::OK;
  });
  pb::Block small, big;
  small.set_data(std::string(1000, 's'));
  big.set_data(std::string(5 << 20, 'b'));
  server.stream_items<pb::Block>("Chunks", {small, big, small});
  Runtime runtime{2, 2};
  std::mt19937 random(7);
  for (size_t r = 0; r < repeats(); ++r) {
    SCOPED_TRACE("channel " + std::to_string(r));
    size_t snapshot_items = random() % 200;
    bool with_chunks = random() % 2;
    runtime.block_on([&]() -> asio::awaitable<void> {
      proto::ActionsClient client(co_await open_server_channel("http://" + server.address()));
      if (snapshot_items == 0) co_return;  // dropped right after opening
      auto snapshot = co_await client.Snapshot({"L"});
      if (with_chunks) {
        auto chunks = co_await client.Chunks({"L", {"id"}});
        try {
          while (co_await chunks.next()) {
          }
        } catch (const proto::RpcStatus&) {
        }
      }
      for (size_t i = 0; i < snapshot_items; ++i) co_await snapshot.next();
    }());
    // Every call that reached the server has ended (the Snapshot one by the cancel).
    server.wait_for_ended("Snapshot", server.calls("Snapshot"));
    server.wait_for_ended("Chunks", server.calls("Chunks"));
  }
  EXPECT_GT(server.calls("Snapshot"), 0u);
  // Each connection's thread ends once gRPC has let go of the connection.
  for (int i = 0; i < 200 && relay_threads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(relay_threads(), 0u);
}

}  // namespace
}  // namespace qz
