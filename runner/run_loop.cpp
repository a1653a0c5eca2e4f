/*
 * Runs sessions one after another until runner.toml is gone or the coroutine is cancelled. The
 * configuration is loaded once and shared by every session, so later edits to the file have no
 * effect on a running loop. A session that throws is followed by the same pause as one that
 * returns.
 */
#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cancellable_wait.hpp"
#include "common/error.hpp"
#include "runner/commands.hpp"
#include "runner/session.hpp"

namespace qz {

namespace fs = std::filesystem;

asio::awaitable<void> run_runner(fs::path home, const SessionOptions& options) {
  auto config = std::make_shared<const Config>(load_config(home));
  while (true) {
    // Kept outside the handler because co_await is not allowed inside a catch block.
    std::exception_ptr ended;
    try {
      co_await run_session(config, home, options);
    } catch (...) {
      ended = std::current_exception();
    }
    if (ended) {
      // Abandoning the run loop from outside is not a session error.
      if (co_await cancelled()) std::rethrow_exception(ended);
      try {
        std::rethrow_exception(ended);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Session ended: %s\n", to_error(e).message().c_str());
        std::fflush(stderr);
      }
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, options.pause_between_sessions);
    // Cancellation during the pause throws from here and ends the loop.
    co_await pause.async_wait(asio::use_awaitable);
    // An unregistered runner stops: runner.toml is read only here, between sessions.
    std::error_code ec;
    auto status = fs::status(home / "runner.toml", ec);
    if (ec || status.type() == fs::file_type::not_found) co_return;
  }
}

asio::awaitable<void> run_runner(fs::path home) {
  static const SessionOptions product;
  co_await run_runner(std::move(home), product);
}

}  // namespace qz
