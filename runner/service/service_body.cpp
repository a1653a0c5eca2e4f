#include <exception>
#include <random>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cancellable_wait.hpp"
#include "common/select.hpp"
#include "platform/own_process.hpp"
#include "runner/cli.hpp"
#include "runner/service/service_host.hpp"

namespace qz {

namespace {

// The run loop as a source of the two-way wait: its wait runs the loop, and it is ready
// once the loop has ended, keeping whether it succeeded. A loop abandoned by the wait is
// not started again.
class RunLoopSource {
 public:
  RunLoopSource(std::filesystem::path home, const SessionOptions& options)
      : home_(std::move(home)), options_(options) {}

  bool poll() const { return succeeded_.has_value(); }
  bool succeeded() const { return *succeeded_; }

  asio::awaitable<void> wait() {
    if (started_) {
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      try {
        co_await never.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
      }
      co_return;
    }
    started_ = true;
    std::exception_ptr failed;
    try {
      co_await run_runner(home_, options_);
    } catch (...) {
      failed = std::current_exception();
    }
    if (co_await cancelled()) co_return;  // abandoned
    // The error itself is dropped: a service writes no log of its own.
    succeeded_ = !failed;
  }

 private:
  std::filesystem::path home_;
  const SessionOptions& options_;
  bool started_ = false;
  std::optional<bool> succeeded_;
};

// The two-way wait of the service body: 0 when the run loop ended first, 1 for the stop.
asio::awaitable<size_t> service_select(RunLoopSource& run_loop, StopReceiver& stop) {
  std::mt19937 rng(std::random_device{}());
  co_return co_await select_random(rng, run_loop, stop);
}

}  // namespace

asio::awaitable<int> service_body(StopReceiver stop, ServiceBodyOptions options) {
  std::optional<std::filesystem::path> home;
  try {
    auto parsed = parse_cli_args(options.args ? *options.args : platform::own_arguments());
    if (auto* cli = std::get_if<Cli>(&parsed)) home = cli->home;
  } catch (const std::exception&) {
  }
  // No fallback to the profile folder: a service without a home folder stops at once.
  if (!home) co_return 1;

  static const SessionOptions product;
  RunLoopSource run_loop(*home, options.session ? *options.session : product);
  size_t first = co_await service_select(run_loop, stop);
  if (first == 1) co_return 0;
  co_return run_loop.succeeded() ? 0 : 1;
}

}  // namespace qz
