// The async run time: the calling thread runs the async main, a worker pool runs the
// tasks it spawns, and a separate pool runs blocking work.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qz {

namespace asio = boost::asio;

class Runtime {
 public:
  // `workers` 0 means one per hardware thread.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The run time of this process, while one exists.
  static Runtime& current();

  // The executor of the thread that blocks in block_on.
  asio::io_context& main() noexcept { return main_; }
  // The executor of the worker pool.
  asio::io_context& workers() noexcept { return workers_; }
  asio::thread_pool& blocking() noexcept { return blocking_; }

  // Runs `task` on the calling thread until it completes and returns its result or
  // rethrows its exception.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    main_.restart();
    // The task may wait on other executors (the worker pool, gRPC); the guard keeps the
    // loop running until the task itself has completed.
    auto guard = asio::make_work_guard(main_);
    asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e, auto... result) {
      guard.reset();
      failure = e;
      if constexpr (std::is_void_v<T>) {
        value.emplace(true);
      } else {
        if (!e) value.emplace(std::move(result)...);
      }
    });
    main_.run();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

 private:
  asio::io_context main_;
  asio::io_context workers_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
};

namespace detail {

// One call on the blocking pool and its way back to the awaiting coroutine. The call
// owns the result; an awaiter that gave up leaves it to be dropped with the call.
template <typename R>
class BlockingCall {
 public:
  explicit BlockingCall(const asio::any_io_executor& executor) : done_(executor, 1) {}

  // Runs on the blocking pool. `fn` and what it holds are dropped before the result
  // goes out, so an awaiter that resumes finds the work's captures released.
  template <typename F>
  void run(std::optional<F>& fn) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
      } else {
        value_.emplace((*fn)());
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
    try {
      fn.reset();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
    done_.try_send(boost::system::error_code{});
  }

  // The result, once run() has finished; cancelling this wait gives up the result.
  asio::awaitable<R> result() {
    auto [ec] = co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    if (failure_) std::rethrow_exception(failure_);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value_);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value_;
  std::exception_ptr failure_;
};

}  // namespace detail

// Starts `fn` on the blocking pool at once, for a coroutine on `executor` that awaits
// `call->result()` later and meanwhile goes on with other work. The rules of
// spawn_blocking apply; a call whose result is never awaited is dropped with its result.
template <typename F>
auto start_blocking(const asio::any_io_executor& executor, F fn)
    -> std::shared_ptr<detail::BlockingCall<std::invoke_result_t<F>>> {
  auto call = std::make_shared<detail::BlockingCall<std::invoke_result_t<F>>>(executor);
  asio::post(Runtime::current().blocking(),
             [call, fn = std::optional<F>(std::move(fn))]() mutable { call->run(fn); });
  return call;
}

// Runs `fn` on the blocking pool and resumes the awaiting coroutine, on its own executor,
// with the result or the exception of `fn`.
//
// The wait can be abandoned: on terminal cancellation the awaiting coroutine resumes at
// once with operation_aborted, while `fn` runs on to its end and its result (or
// exception) is dropped. Whatever `fn` uses must therefore be its own (captured by
// value or shared). A caller that removes a folder `fn` may still write into must order
// the two: start such work through a BlockingWork group (common/blocking_work.hpp) and
// remove the folder with its after_all, which waits for the work off the caller's thread.
template <typename F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  auto call = start_blocking(co_await asio::this_coro::executor, std::move(fn));
  co_return co_await call->result();
}

}  // namespace qz
