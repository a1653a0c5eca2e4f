// A step's output on its way to the job log: one pump per pipe, and the join of both
// pumps with the wait for the step's process.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "platform/process.hpp"
#include "platform/process_group.hpp"
#include "runner/job/job_log.hpp"

namespace qz {

namespace asio = boost::asio;

// Reads `pipe` to its end in pieces of 8192 bytes and sends every complete line read so
// far through the job log, one message a read; the last part goes out without a line
// end. A pending part of 65537 bytes or more without a line end goes out as it is, or as
// "[long line redacted]\n" when the job has secrets.
asio::awaitable<void> pump_step_output(asio::readable_pipe& pipe, const JobLog& log);

// Awaits the exit of the step's process and closes its process tree at that moment, also
// when the wait fails or is abandoned. Returns the exit code.
asio::awaitable<uint32_t> wait_step_child(platform::ChildProcess& child,
                                          platform::ProcessGroup& group);

// Runs the wait and both pumps at once; the exit code once all three have succeeded, or
// the first error.
asio::awaitable<uint32_t> join_step_io(asio::awaitable<uint32_t> wait, asio::awaitable<void> out,
                                       asio::awaitable<void> err);

}  // namespace qz
