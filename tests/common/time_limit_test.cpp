#include "common/time_limit.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/error.hpp"
#include "common/runtime.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits `d`, then yields 5; marks `ended` however it is left.
asio::awaitable<int> five_after(std::chrono::steady_clock::duration d, bool& ended) {
  struct Mark {
    bool& ended;
    ~Mark() { ended = true; }
  } mark{ended};
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 5;
}

TEST(TimeLimit, InTimeTimeRanOutAndErrors) {
  Runtime rt(2, 1);
  rt.block_on([]() -> asio::awaitable<void> {
    bool ended = false;
    EXPECT_EQ(co_await with_time_limit(10s, five_after(1ms, ended)), std::optional<int>(5));

    ended = false;
    EXPECT_EQ(co_await with_time_limit(5ms, five_after(1000s, ended)), std::nullopt);
    EXPECT_TRUE(ended) << "the wait was still running after the limit returned";

    EXPECT_TRUE(co_await with_time_limit(10s, pause(1ms)));
    EXPECT_FALSE(co_await with_time_limit(1ms, pause(1000s)));

    try {
      co_await with_time_limit(10s, []() -> asio::awaitable<int> {
        co_await pause(1ms);
        throw Error("inner failed");
      }());
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "inner failed");
    }
  }());
}

// The limit and the wait ending at about the same moment, many times over: either result
// may come, but the wait has always ended when the limit returns.
TEST(TimeLimit, NearTiesStress) {
  Runtime rt(4, 1);
  rt.block_on([]() -> asio::awaitable<void> {
    for (int round = 0; round < 300; ++round) {
      bool ended = false;
      auto result =
          co_await with_time_limit(std::chrono::microseconds(round % 40),
                                   five_after(std::chrono::microseconds(round % 37), ended));
      EXPECT_TRUE(!result || *result == 5);
      EXPECT_TRUE(ended) << "round " << round;
    }
  }());
}

// A wait that completes with a value although it was cancelled keeps its value, and the
// limit waits for it to end.
TEST(TimeLimit, AValueThatArrivedIsKept) {
  Runtime rt(2, 1);
  auto value = rt.block_on([]() -> asio::awaitable<std::optional<int>> {
    co_return co_await with_time_limit(1ms, []() -> asio::awaitable<int> {
      co_await asio::this_coro::reset_cancellation_state(
          [](asio::cancellation_type) { return asio::cancellation_type::none; });
      co_await pause(20ms);
      co_return 9;
    }());
  }());
  EXPECT_EQ(value, std::optional<int>(9));
}

// Cancelled from outside: the inner wait ends and the cancellation comes through as an
// error, not as "time ran out".
TEST(TimeLimit, CancelledFromOutside) {
  Runtime rt(2, 1);
  bool ended = false;
  std::string outcome;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto limited = [&]() -> asio::awaitable<void> {
      try {
        auto r = co_await with_time_limit(1000s, five_after(1000s, ended));
        outcome = r ? "value" : "time ran out";
      } catch (const boost::system::system_error&) {
        outcome = "cancelled";
        throw;
      }
    };
    auto first = co_await (limited() || pause(5ms));
    EXPECT_EQ(first.index(), 1u);
  }());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qz
