/*
 * Starts job tasks on strands of the worker context and brings their ids back through a channel on
 * the main context. spawn records the handle, the task's completion sends its id, poll or wait
 * keeps that id in ready_, and take erases the entry. Call take before waiting again: wait
 * overwrites ready_, and the earlier task would stay in tasks_. The map, ready_ and next_id_ have
 * no lock, so calls on one set must not overlap.
 */
#include "runner/job_set.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cancellable_wait.hpp"
#include "common/error.hpp"

namespace qz {

namespace {

// One line on standard error for an exception that escaped a job task.
void report_escaped(const std::exception_ptr& failure, bool aborted) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // A cancellation error from a task that was not aborted is still reported.
    if (aborted && is_cancellation(e.code())) return;  // the abort itself
    text = join_chain(to_error(e));
  } catch (const std::exception& e) {
    text = join_chain(to_error(e));
  } catch (...) {
    text = "unknown error";
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::fprintf(stderr, "Job task failed: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

void JobHandle::abort() {
  // Set before the emission is posted, so a completion caused by it already sees the flag.
  aborted_ = true;
  // The signal belongs to the task's strand; emit it there.
  asio::post(strand_, [self = shared_from_this()]() {
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

JobSet::JobSet(asio::io_context& main, asio::io_context& workers)
    : workers_(workers), finished_(std::make_shared<Finished>(main, 1024)) {}

JobSet::~JobSet() {
  for (auto& [id, handle] : tasks_) handle->abort();
  // Completions that come later hold their own reference to the channel; their send fails and the
  // detached token drops the error.
  finished_->close();
}

std::shared_ptr<JobHandle> JobSet::spawn(asio::awaitable<void> task,
                                         std::shared_ptr<const std::atomic<bool>> released) {
  auto handle = std::make_shared<JobHandle>(asio::make_strand(workers_), std::move(released));
  uint64_t id = next_id_++;
  tasks_.emplace(id, handle);
  // The completion captures the channel, not the set, because the task may outlive the set.
  auto finished = finished_;
  // The cancellation slot is connected on the strand, before the task starts there.
  asio::post(handle->strand_, [handle, finished, id, task = std::move(task)]() mutable {
    asio::co_spawn(handle->strand_, std::move(task),
                   asio::bind_cancellation_slot(
                       handle->signal_.slot(), [handle, finished, id](std::exception_ptr e) {
                         if (e) report_escaped(e, handle->aborted_);
                         // Set before the id is sent, so whoever receives the id already sees
                         // finished() as true.
                         handle->finished_ = true;
                         finished->async_send(boost::system::error_code{}, id, asio::detached);
                       }));
  });
  return handle;
}

bool JobSet::poll() {
  // Receiving again here would replace an id that take() has not handled yet.
  if (ready_) return true;
  finished_->try_receive([&](boost::system::error_code ec, uint64_t id) {
    if (!ec) ready_ = id;
  });
  return ready_.has_value();
}

asio::awaitable<void> JobSet::wait() {
  if (tasks_.empty()) {
    // Nothing runs: this source cannot become ready; wait until the session cancels.
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await cancellable_wait(never.async_wait(asio::deferred));
    co_return;
  }
  if (auto id = co_await cancellable_wait(finished_->async_receive(asio::deferred))) ready_ = *id;
}

void JobSet::take() {
  if (ready_) tasks_.erase(*ready_);
  ready_.reset();
}

}  // namespace qz
