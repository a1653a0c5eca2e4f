// A wait that may be cancelled without that being an error: the usual case for the
// waits of a wait on several sources, where every source but the chosen one is
// cancelled.
#pragma once

#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace qz {

namespace asio = boost::asio;

// True when `ec` says an operation was cancelled (Asio's operation_aborted, or a
// channel's channel_cancelled).
bool is_cancellation(const boost::system::error_code& ec) noexcept;

// Whether the calling coroutine has been asked to stop (its cancellation state holds a
// cancellation), as after an abort.
inline asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

namespace detail {

template <typename Awaitable>
struct AwaitedTuple;
template <typename E>
struct AwaitedTuple<asio::awaitable<std::tuple<boost::system::error_code>, E>> {
  using type = bool;
};
template <typename V, typename E>
struct AwaitedTuple<asio::awaitable<std::tuple<boost::system::error_code, V>, E>> {
  using type = std::optional<V>;
};

template <typename Op>
using CancellableResult =
    typename AwaitedTuple<decltype(std::declval<Op>()(asio::as_tuple(asio::use_awaitable)))>::type;

}  // namespace detail

// Awaits `op`, an asynchronous operation started with asio::deferred whose completion
// is (error_code) or (error_code, value): gives its value (true for none) once it
// completes, nothing (false) when it was cancelled. Any other error is thrown as
// boost::system::system_error.
template <typename Op>
asio::awaitable<detail::CancellableResult<Op>> cancellable_wait(Op op) {
  auto result = co_await std::move(op)(asio::as_tuple(asio::use_awaitable));
  const boost::system::error_code& ec = std::get<0>(result);
  if (ec) {
    if (is_cancellation(ec)) co_return detail::CancellableResult<Op>{};
    throw boost::system::system_error(ec);
  }
  if constexpr (std::tuple_size_v<decltype(result)> == 1) {
    co_return true;
  } else {
    co_return std::move(std::get<1>(result));
  }
}

}  // namespace qz
