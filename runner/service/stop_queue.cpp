#include "runner/service/stop_queue.hpp"

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qz {

StopSender::~StopSender() {
  if (channel_) channel_->close();
}

bool StopSender::try_send() { return channel_->try_send(boost::system::error_code{}); }

bool StopReceiver::poll() {
  if (ready_) return true;
  channel_->try_receive([this](boost::system::error_code) { ready_ = true; });
  if (!channel_->is_open()) ready_ = true;
  return ready_;
}

asio::awaitable<void> StopReceiver::wait() {
  try {
    co_await channel_->async_receive(asio::use_awaitable);
    ready_ = true;
  } catch (const boost::system::system_error& e) {
    // A closed queue means the sending end is gone, which stops the service too; a
    // cancelled wait is just that.
    if (e.code() == asio::experimental::error::channel_closed) ready_ = true;
  }
}

std::pair<StopSender, StopReceiver> make_stop_queue() {
  // The queue belongs to no run time: a wait resumes on the waiting coroutine's own
  // executor, so the channel's context only anchors it and is never run.
  static asio::io_context anchor;
  auto channel = std::make_shared<StopChannel>(anchor.get_executor(), 1);
  return {StopSender(channel), StopReceiver(channel)};
}

}  // namespace qz
