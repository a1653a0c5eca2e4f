// Waiting in tests for the end of any process, the runner's child or not.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

namespace qz::test {

// True once the process `pid` has ended (also when it had ended already), false when it
// is still running after 10 seconds.
boost::asio::awaitable<bool> ended(pid_t pid);

}  // namespace qz::test
