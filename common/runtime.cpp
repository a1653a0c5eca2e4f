/*
 * Starts the worker threads, publishes the newest run time through a process-wide pointer, and on
 * destruction stops and joins both pools.
 */
#include "common/runtime.hpp"

#include <stdexcept>

namespace qz {

namespace {
Runtime* current_runtime = nullptr;
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : main_(1), blocking_(blocking_threads) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  // The guard must exist before the threads start, since run() returns at once when a context has
  // no work.
  work_.emplace(workers_.get_executor());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { workers_.run(); });
  current_runtime = this;
}

Runtime::~Runtime() {
  if (current_runtime == this) current_runtime = nullptr;
  work_.reset();
  workers_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::current() {
  if (!current_runtime) throw std::logic_error("no run time exists");
  return *current_runtime;
}

}  // namespace qz
