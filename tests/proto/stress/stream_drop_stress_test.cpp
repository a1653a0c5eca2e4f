// Streams dropped while gRPC is still reading ahead for them: the reactions that complete
// a read (and start the next) race the reader taking messages and the drop that cancels
// the call. Every stream read to its end must still bring everything in order, and a
// dropped one must leave nothing behind (run under AddressSanitizer as well).
//
// QZ_STRESS_REPEATS sets the number of streams each case opens (default 50).
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/actions_client.hpp"
#include "tests/proto/run_async.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/stress_repeats.hpp"

namespace qz::proto {
namespace {

namespace pb = qz::test::pb;
using boost::asio::awaitable;

size_t repeats() { return test::stress_repeats(50); }

TEST(StreamDropStress, StreamsDroppedAtAnyPointOrReadToTheEnd) {
  constexpr size_t kItems = 400;  // several read-ahead windows
  std::vector<std::string> frames;
  for (size_t i = 0; i < kItems; ++i) {
    pb::Source s;
    s.set_path(std::to_string(i));
    s.set_manifest(std::string(i % 3 == 0 ? 40000 : 10, 'm'));  // some reach the byte budget
    frames.push_back(s.SerializeAsString());
  }
  test::ReferenceServer server;
  server.on("Snapshot", [&frames](test::ServerCall& call) {
    call.read_all();
    call.write_all_raw(frames);
    return grpc::Status::OK;
  });
  ActionsClient client(server.channel());
  boost::asio::io_context io;
  std::mt19937 rng(20312);
  for (size_t round = 0; round < repeats(); ++round) {
    // Read a random number of items (all of them one time in four), then drop the stream.
    size_t take = rng() % 4 == 0 ? kItems + 1 : rng() % kItems;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(take) + " items");
    auto seen = test::run_async(io, [&]() -> awaitable<size_t> {
      auto stream = co_await client.Snapshot({"L"});
      size_t n = 0;
      while (n < take) {
        auto item = co_await stream.next();
        if (!item) break;
        if (item->path != std::to_string(n)) throw std::runtime_error("out of order");
        ++n;
      }
      co_return n;
    }());
    EXPECT_EQ(seen, std::min(take, kItems));
  }
  server.wait_for_ended("Snapshot", repeats());
  io.restart();
  io.poll();  // the last reactors are released here
}

}  // namespace
}  // namespace qz::proto
