/*
 * Runs waits that end in each of three ways through cancellable_wait inside one coroutine:
 * completion, cancellation, and another error. A wait without a value gives a bool and a wait for
 * an int gives an optional; cancellation turns these into false and nullopt, while another error
 * is thrown. The steps share one channel, so their order matters: it is filled, emptied, waited on
 * while empty, and closed last.
 */
#include "common/cancellable_wait.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using IntChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(CancellableWait, CompletedCancelledOrFailed) {
  Runtime rt(1, 1);
  rt.block_on([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer soon(executor, 1ms);
    EXPECT_TRUE(co_await cancellable_wait(soon.async_wait(asio::deferred)));

    // Losing a race is a cancellation: no value, no error.
    asio::steady_timer never(executor, 1000s);
    // The outer optional tells a wait that ended with false from one that never assigned its
    // result.
    std::optional<bool> lost;
    co_await ([&]() -> asio::awaitable<void> {
      lost = co_await cancellable_wait(never.async_wait(asio::deferred));
    }() || pause(1ms));
    EXPECT_EQ(lost, std::optional<bool>(false));

    IntChannel channel(executor, 1);
    channel.try_send(boost::system::error_code{}, 42);
    EXPECT_EQ(co_await cancellable_wait(channel.async_receive(asio::deferred)),
              std::optional<int>(42));
    std::optional<std::optional<int>> received;
    co_await ([&]() -> asio::awaitable<void> {
      received = co_await cancellable_wait(channel.async_receive(asio::deferred));
    }() || pause(1ms));
    EXPECT_TRUE(received.has_value());
    // If the wait never stored its result, value_or would give 42 and the comparison would fail;
    // only a stored nullopt passes.
    EXPECT_EQ(received.value_or(42), std::nullopt);

    // Any other error is one.
    channel.close();
    try {
      co_await cancellable_wait(channel.async_receive(asio::deferred));
      ADD_FAILURE() << "a closed channel read as a cancellation";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::experimental::error::channel_closed);
    }
  }());
}

}  // namespace
}  // namespace qz
