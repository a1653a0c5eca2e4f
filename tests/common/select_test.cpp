/*
 * Checks that select_random returns the index of a ready source, shares turns between ready ones
 * and loses no item. ChannelSource adapts a channel to the poll, wait and take calls: poll and
 * wait move an item into the slot, and the test takes it from the source whose index was returned.
 */
#include "common/select.hpp"

#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/cancellable_wait.hpp"
#include "common/runtime.hpp"

namespace qz {
namespace {

using IntChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// A channel as a source: the received item waits in `slot` until it is taken.
struct ChannelSource {
  IntChannel& channel;
  std::optional<int> slot;
  bool poll() {
    // An item not yet taken must stay: receiving another one here would overwrite it.
    if (slot) return true;
    channel.try_receive([&](boost::system::error_code, int v) { slot = v; });
    return slot.has_value();
  }
  asio::awaitable<void> wait() {
    // A cancelled wait yields no value and leaves the slot as it was.
    if (auto v = co_await cancellable_wait(channel.async_receive(asio::deferred))) slot = *v;
  }
  // Needs a filled slot; emptying it lets the next poll receive again.
  int take() { return *std::exchange(slot, std::nullopt); }
};

TEST(SelectRandom, EveryReadySourceGetsItsTurnAndNothingIsLost) {
  Runtime runtime(2, 1);
  auto& io = runtime.main();
  IntChannel a(io, 1000), b(io, 1000);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(a.try_send(boost::system::error_code{}, i));
    ASSERT_TRUE(b.try_send(boost::system::error_code{}, 1000 + i));
  }
  ChannelSource sa{a, {}}, sb{b, {}};
  std::vector<int> from_a, from_b;
  int first_choices[2] = {0, 0};
  runtime.block_on([&]() -> asio::awaitable<void> {
    std::mt19937 rng(7);
    for (int i = 0; i < 600; ++i) {
      size_t k = co_await select_random(rng, sa, sb);
      // Only the first 100 turns count: even if one source won them all, it would still hold 200
      // of its 300 items.
      if (i < 100) ++first_choices[k];
      (k == 0 ? from_a : from_b).push_back(k == 0 ? sa.take() : sb.take());
    }
  }());
  ASSERT_EQ(from_a.size(), 300u);
  ASSERT_EQ(from_b.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(from_a[i], i);
    EXPECT_EQ(from_b[i], 1000 + i);
  }
  // Both ready all the time: the random start shares the turns.
  EXPECT_GT(first_choices[0], 20);
  EXPECT_GT(first_choices[1], 20);
}

TEST(SelectRandom, WaitsForTheFirstSourceToBecomeReady) {
  Runtime runtime(2, 1);
  auto& io = runtime.main();
  IntChannel a(io, 1), b(io, 1);
  ChannelSource sa{a, {}}, sb{b, {}};
  asio::steady_timer later(io, std::chrono::milliseconds(20));
  // Both channels start empty, so the selection has to wait until this timer fills the second one.
  later.async_wait([&](auto) { b.try_send(boost::system::error_code{}, 5); });
  size_t chosen = runtime.block_on([&]() -> asio::awaitable<size_t> {
    std::mt19937 rng(1);
    co_return co_await select_random(rng, sa, sb);
  }());
  EXPECT_EQ(chosen, 1u);
  EXPECT_EQ(sb.take(), 5);
  EXPECT_FALSE(sa.poll());
}

}  // namespace
}  // namespace qz
