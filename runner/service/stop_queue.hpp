// The stop queue between the service's control handler and the service body: a bounded
// queue of capacity 1 that carries a bare signal. The handler's side never waits (a full
// queue drops the signal); the body waits for the signal, or for the sending end to go.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace qz {

namespace asio = boost::asio;

using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The sending end. Going away closes the queue.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  ~StopSender();

  // Puts one signal in without waiting; false when the queue holds one already.
  bool try_send();

 private:
  std::shared_ptr<StopChannel> channel_;
};

// The receiving end, a source for select_random: ready once a signal has arrived or the
// sending end is gone.
class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}

  bool poll();
  asio::awaitable<void> wait();

 private:
  std::shared_ptr<StopChannel> channel_;
  bool ready_ = false;
};

// A new queue of capacity 1. It needs no run time: the receiver's wait resumes on the
// waiting coroutine's own executor.
std::pair<StopSender, StopReceiver> make_stop_queue();

}  // namespace qz
