// A time limit around a wait: the value of the wait, or "time ran out", with the wait
// cancelled and ended before the limit returns, so nothing it started runs on unseen.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qz {

namespace asio = boost::asio;

namespace detail {

// What the limit gives: the value, or nothing when the time ran out; for a wait without
// a value, whether it completed in time.
template <typename T>
using TimeLimited = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

}  // namespace detail

// Runs `op` on the caller's executor against `limit`.
// - `op` completes first: its value (true for a wait without one), or its error thrown.
// - The limit comes first: `op` is cancelled and awaited to its end, and the result is
//   nothing (false), unless `op` completed with a value all the same, which is then kept:
//   a value that has arrived is never dropped.
// - The caller is cancelled: `op` is cancelled and awaited, and its error is thrown.
template <typename T>
asio::awaitable<detail::TimeLimited<T>> with_time_limit(std::chrono::steady_clock::duration limit,
                                                        asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto results =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The completion order, the wait's failure (and value), the timer's error code.
  const auto& order = std::get<0>(results);
  std::exception_ptr failure = std::get<1>(results);
  boost::system::error_code timer_error =
      std::get<std::tuple_size_v<decltype(results)> - 1>(results);
  if (!failure) {
    if constexpr (std::is_void_v<T>) {
      co_return true;
    } else {
      co_return std::move(std::get<2>(results));
    }
  }
  if (order[0] == 1 && !timer_error) co_return detail::TimeLimited<T>{};  // time ran out
  std::rethrow_exception(failure);
}

}  // namespace qz
