// A step's process and its two output pumps, driven together until all three are done.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/join.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"

namespace qz {

namespace asio = boost::asio;

// Awaits the exit of the step's process and closes its process group at that moment,
// also when the wait fails or is abandoned, so that whatever the step left running in
// the background ends while the pumps may still be reading. Returns the exit code.
inline asio::awaitable<int> wait_step_child(platform::ChildProcess& child,
                                            platform::ProcessGroup& group) {
  return platform::wait_and_close(child, group);
}

// Drives the wait and the two pumps at once in the caller's task (one strand, no thread
// of their own) and returns the wait's status once all three have succeeded. The first
// of them to fail ends the join with its error; the other two are cancelled and wound
// down before the join returns. The pumps end only when both pipes are at their end,
// that is once every process holding them has ended.
template <typename Status>
asio::awaitable<Status> join_step_io(asio::awaitable<Status> wait, asio::awaitable<void> out_pump,
                                     asio::awaitable<void> err_pump) {
  co_return co_await join_first_error(std::move(wait), std::move(out_pump), std::move(err_pump));
}

}  // namespace qz
