// The session's running job tasks: each runs on a strand of the worker pool and can be
// aborted through its handle; finishing tasks announce themselves on a channel. An
// exception that escapes a task is reported on standard error in one line (but for the
// cancellation error an aborted task may end with).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace qz {

namespace asio = boost::asio;

// The abort handle of one job task. Releasing it neither aborts nor stops the task.
class JobHandle : public std::enable_shared_from_this<JobHandle> {
 public:
  // `released`, when given, is set by the task once nothing of it is left but to end.
  JobHandle(asio::strand<asio::io_context::executor_type> strand,
            std::shared_ptr<const std::atomic<bool>> released)
      : strand_(std::move(strand)), released_(std::move(released)) {}
  // Asks the task to stop at the point where it waits; it sends nothing more.
  void abort();
  // The task has ended, or has released its slot.
  bool finished() const noexcept { return finished_.load() || (released_ && released_->load()); }

 private:
  friend class JobSet;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> aborted_{false};
  std::shared_ptr<const std::atomic<bool>> released_;
};

class JobSet {
 public:
  explicit JobSet(asio::io_context& main, asio::io_context& workers);
  // Aborts every task still in the set.
  ~JobSet();

  // `released`: see JobHandle.
  std::shared_ptr<JobHandle> spawn(asio::awaitable<void> task,
                                   std::shared_ptr<const std::atomic<bool>> released = nullptr);
  bool empty() const noexcept { return tasks_.empty(); }

  // Source of the session's wait: a task of the set has finished.
  bool poll();
  asio::awaitable<void> wait();
  // Removes the finished task that poll() found.
  void take();

 private:
  using Finished =
      asio::experimental::concurrent_channel<void(boost::system::error_code, uint64_t)>;
  asio::io_context& workers_;
  std::shared_ptr<Finished> finished_;
  std::map<uint64_t, std::shared_ptr<JobHandle>> tasks_;
  std::optional<uint64_t> ready_;
  uint64_t next_id_ = 0;
};

}  // namespace qz
