#include "common/join.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/runtime.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sets `ended` when it is left, however that happens.
asio::awaitable<void> wait_long(bool& ended) {
  struct Mark {
    bool& ended;
    ~Mark() { ended = true; }
  } mark{ended};
  co_await pause(1000s);
}

TEST(JoinFirstError, ReturnsTheMainValueOnceAllHaveSucceeded) {
  Runtime rt(2, 1);
  std::string trace;
  int value = rt.block_on([&]() -> asio::awaitable<int> {
    co_return co_await join_first_error(
        [&]() -> asio::awaitable<int> {
          co_await pause(1ms);
          trace += "m";
          co_return 7;
        }(),
        [&]() -> asio::awaitable<void> {
          co_await pause(20ms);
          trace += "a";
        }());
  }());
  EXPECT_EQ(value, 7);
  EXPECT_EQ(trace, "ma");  // the join waited for the slower part
}

// The first failure wins over the cancellation errors of the parts it cancelled, whichever
// position it has, and those parts have ended before the join returns.
TEST(JoinFirstError, FirstFailureWinsAndTheRestHaveEnded) {
  Runtime rt(2, 1);
  for (int failing = 0; failing < 3; ++failing) {
    bool ended[3] = {false, false, false};
    auto part = [&](int i) -> asio::awaitable<void> {
      if (i == failing) {
        co_await pause(1ms);
        throw Error("part " + std::to_string(i) + " failed");
      }
      co_await wait_long(ended[i]);
    };
    try {
      rt.block_on([&]() -> asio::awaitable<void> {
        co_await join_first_error(part(0), part(1), part(2));
      }());
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "part " + std::to_string(failing) + " failed");
    }
    for (int i = 0; i < 3; ++i) {
      if (i != failing) EXPECT_TRUE(ended[i]) << i;
    }
  }
}

}  // namespace
}  // namespace qz
