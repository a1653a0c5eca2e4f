// The blocking work started on behalf of one owner (a job, say), tracked until every
// piece has ended, also pieces whose awaiter abandoned them (see spawn_blocking).
//
// The order for an owner that removes a folder its work writes into (the job folder a
// checkout rebuilds files in): start every such piece through the owner's group and
// remove the folder with after_all (or run_after_all). The removal then runs on the
// blocking pool once no piece of the group runs any more, so it can never race a rebuild
// that is still writing, and neither the session's thread nor the job's waits for it.
// An aborted job hands the removal over with after_all and returns at once.
#pragma once

#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/runtime.hpp"

namespace qz {

class BlockingWork {
 public:
  BlockingWork() : state_(std::make_shared<State>()) {}
  BlockingWork(const BlockingWork&) = delete;
  BlockingWork& operator=(const BlockingWork&) = delete;

  // spawn_blocking, with `fn` counted in this group from this call until it has returned
  // (or, when it never runs, until it is dropped).
  template <typename F>
  asio::awaitable<std::invoke_result_t<F>> run(F fn) {
    return spawn_blocking(
        [counted = Counted(state_), fn = std::move(fn)]() mutable { return fn(); });
  }

  // Runs `fn` on the blocking pool once no work of this group runs any more: at once
  // when none does, else right after the last piece has returned. Never runs `fn` on the
  // calling thread and never waits. An exception of `fn` is reported on standard error.
  void after_all(std::function<void()> fn) { state_->after_all(std::move(fn)); }

  // after_all, awaited until `fn` has run; rethrows its exception. When the awaiter is
  // cancelled it returns at once, and `fn` still runs in its turn.
  asio::awaitable<void> run_after_all(std::function<void()> fn) {
    auto call = std::make_shared<detail::BlockingCall<void>>(co_await asio::this_coro::executor);
    state_->after_all([call, fn = std::optional(std::move(fn))]() mutable { call->run(fn); });
    co_await call->result();
  }

  // How many pieces of work are running or queued.
  size_t running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
  }

 private:
  // Shared with the pieces of work, so that it outlives the group's owner.
  struct State {
    std::mutex mutex;
    size_t running = 0;
    std::vector<std::function<void()>> waiting;

    void started() {
      std::lock_guard lock(mutex);
      ++running;
    }
    void finished() noexcept {
      std::vector<std::function<void()>> ready;
      {
        std::lock_guard lock(mutex);
        if (--running == 0) ready.swap(waiting);
      }
      for (auto& fn : ready) post(std::move(fn));
    }
    void after_all(std::function<void()> fn) {
      {
        std::lock_guard lock(mutex);
        if (running != 0) {
          waiting.push_back(std::move(fn));
          return;
        }
      }
      post(std::move(fn));
    }
    static void post(std::function<void()> fn) {
      asio::post(Runtime::current().blocking(), [fn = std::move(fn)] {
        try {
          fn();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "Blocking work failed: %s\n", e.what());
        }
      });
    }
  };

  // One piece of work's place in the count.
  class Counted {
   public:
    explicit Counted(std::shared_ptr<State> state) : state_(std::move(state)) { state_->started(); }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
      if (state_) state_->finished();
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace qz
