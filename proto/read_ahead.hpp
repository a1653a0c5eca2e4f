// The messages a call has received and its reader has not taken yet. gRPC allows one read
// outstanding per call; to keep a stream flowing while its reader is busy (or waking up),
// the next read starts as soon as one completes, as long as the queue has room. The queue
// is bounded by a number of messages and a byte budget: once either is reached no read
// starts until the reader takes a message, so an unread stream holds at most the budget
// plus the one message being read.
//
// Thread-safe: gRPC's reactions call received() and ended(), the reader take() and stop().
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace qz::proto::detail {

template <typename T>
class ReadAhead {
 public:
  ReadAhead(size_t max_messages, size_t max_bytes)
      : max_messages_(max_messages), max_bytes_(max_bytes) {}

  // A read completed with `frame` of `bytes` bytes; `last` says no read may follow it
  // (it failed to decode). Returns whether the caller starts the next read now.
  bool received(T frame, size_t bytes, bool last) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(frame), bytes});
    bytes_ += bytes;
    if (last) stopped_ = true;
    reading_ = may_read();
    return reading_;
  }

  // The reads have ended: the stream is over or the call is gone.
  void ended() {
    std::lock_guard lock(mutex_);
    reading_ = false;
    ended_ = true;
  }

  struct Taken {
    std::optional<T> frame;  // the oldest message, if one is queued
    bool end = false;        // nothing queued and nothing more will come
  };

  // Takes the oldest message. When that makes room and no read is outstanding,
  // `start_read` is called (with the queue's lock held, so that it cannot cross a stop()).
  // Nothing queued and reads going on: neither frame nor end; wait for the next
  // received() or ended() and take again.
  template <typename StartRead>
  Taken take(StartRead&& start_read) {
    std::lock_guard lock(mutex_);
    Taken taken;
    if (!queue_.empty()) {
      taken.frame.emplace(std::move(queue_.front().first));
      bytes_ -= queue_.front().second;
      queue_.pop_front();
    } else if (ended_ || (stopped_ && !reading_)) {
      taken.end = true;
    }
    if (!reading_ && may_read()) {
      reading_ = true;
      start_read();
    }
    return taken;
  }

  // No read starts from now on; one already outstanding runs to its end.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

 private:
  bool may_read() const {
    return !stopped_ && !ended_ && queue_.size() < max_messages_ && bytes_ < max_bytes_;
  }

  const size_t max_messages_;
  const size_t max_bytes_;
  std::mutex mutex_;
  std::deque<std::pair<T, size_t>> queue_;
  size_t bytes_ = 0;
  bool reading_ = false;  // a read is outstanding with gRPC
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace qz::proto::detail
