/*
 * Waits for a process through a pidfd, which also works for a process that is not a child, and
 * races that wait against a timer.
 */
#include "tests/support/process_end.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qz::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> ended(pid_t pid) {
  // A process descriptor becomes readable when the process ends.
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means that no such process exists any more, which counts as ended; another failure gives
  // false.
  if (fd < 0) co_return errno == ESRCH;
  auto executor = co_await asio::this_coro::executor;
  // The descriptor object takes over fd and closes it when the coroutine finishes.
  asio::posix::stream_descriptor descriptor(executor, fd);
  asio::steady_timer limit(executor, 10s);
  auto first = co_await (
      descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
      limit.async_wait(asio::use_awaitable));
  // Index 0 is the descriptor's wait, index 1 the timer; the loser is cancelled by the operator.
  co_return first.index() == 0;
}

}  // namespace qz::test
