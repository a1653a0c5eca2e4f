// The bounded queue that feeds a request stream (Session, Upload). The caller owns it and
// may share it among many writers. finish() ends the request stream once every item
// queued before it has gone out; close() refuses further sends at once and drops what is
// still queued (the channel of this Boost version discards its buffer on close, which is
// why the end of the stream travels as a mark of its own).
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace qz::proto {

template <typename T>
class RequestQueue {
 public:
  // An item, or nothing as the end-of-stream mark.
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     std::optional<T>)>;

  // `context` is an executor or an execution context (an io_context, say).
  template <typename ExecutorOrContext>
  RequestQueue(ExecutorOrContext&& context, size_t capacity)
      : channel_(std::forward<ExecutorOrContext>(context), capacity) {}

  // Waits for room; once the queue is closed it throws boost::system::system_error with
  // boost::asio::experimental::error::channel_closed.
  boost::asio::awaitable<void> send(T item) {
    co_await channel_.async_send(boost::system::error_code{}, std::optional<T>(std::move(item)),
                                 boost::asio::use_awaitable);
  }
  // Queues the item only when there is room at once.
  bool try_send(T item) {
    return channel_.try_send(boost::system::error_code{}, std::optional<T>(std::move(item)));
  }
  // Ends the request stream after the items queued so far (waits for room for the mark).
  boost::asio::awaitable<void> finish() {
    co_await channel_.async_send(boost::system::error_code{}, std::optional<T>(),
                                 boost::asio::use_awaitable);
  }
  // Puts the end mark in only when there is room at once.
  bool try_send_end() { return channel_.try_send(boost::system::error_code{}, std::optional<T>()); }
  void close() { channel_.close(); }
  bool is_open() const { return channel_.is_open(); }

  // For waits the helpers above do not cover (a send raced against a timer, say).
  Channel& channel() { return channel_; }
  auto get_executor() { return channel_.get_executor(); }

 private:
  Channel channel_;
};

}  // namespace qz::proto
