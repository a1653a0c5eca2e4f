// Running several awaitables at once and waiting for all of them, where the first
// failure ends the whole join.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qz {

namespace asio = boost::asio;

// Runs `main` and every one of `others` at once and returns the value of `main` once all
// of them have succeeded. The parts run on the caller's executor, which must run one
// handler at a time (a strand, or a context run by one thread): the parts may then share
// state without locks, and cancelling one of them never races its own progress. Every
// job task runs on a strand of its own, and so does the GPU probe. (Parts on a strand
// made here, inside the join, now and then saw the join itself end with a cancellation
// when a part was a gRPC call, so the join adds no strand of its own.)
//
// The first part to fail ends the join: the other parts are cancelled and awaited to
// their ends (nothing runs on after the join has returned), and the join throws the
// error of that first failure, not the cancellation errors of the parts it cancelled.
// Cancelling the join cancels every part.
template <typename T, typename... Others>
asio::awaitable<T> join_first_error(asio::awaitable<T> main, asio::awaitable<Others>... others) {
  static_assert((std::is_void_v<Others> && ...), "the other parts yield nothing");
  auto executor = co_await asio::this_coro::executor;
  auto results = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(executor, std::move(main), asio::deferred),
                     asio::co_spawn(executor, std::move(others), asio::deferred)...)
                     .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  constexpr size_t count = 1 + sizeof...(Others);
  // The failure of each part, by part index. The results are the completion order, then
  // the main part's failure (and value, when it has one), then one failure per other part.
  constexpr size_t first_other = std::is_void_v<T> ? 2 : 3;
  auto failures = [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::exception_ptr, count>{std::get<1>(results),
                                                 std::get<first_other + I>(results)...};
  }
  (std::make_index_sequence<sizeof...(Others)>{});
  for (size_t index : std::get<0>(results)) {
    if (failures[index]) std::rethrow_exception(failures[index]);
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<2>(results));
}

}  // namespace qz
