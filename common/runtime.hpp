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

// Runs `fn` on the blocking pool and resumes the awaiting coroutine, on its own executor,
// with the result or the exception of `fn`. A cancelled wait returns at once (throwing
// operation_aborted); `fn` then runs on and its result is dropped.
template <typename F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  using Done = asio::experimental::concurrent_channel<void(
      boost::system::error_code, std::exception_ptr, std::optional<Value>)>;
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  asio::post(Runtime::current().blocking(), [fn = std::move(fn), done]() mutable {
    std::exception_ptr failure;
    std::optional<Value> value;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace(true);
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    done->try_send(boost::system::error_code{}, failure, std::move(value));
  });
  auto [ec, failure, value] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace qz
