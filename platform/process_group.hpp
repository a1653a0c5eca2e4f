// A process tree handle: a child started as the leader of a process group of its own,
// together with every process it starts, is ended when the handle is closed. Closing
// works also after the leader itself has exited, so nothing a step left running in the
// background outlives the step.
//
// What escapes: a process that leaves the group, by calling setsid() or setpgid() or by
// being started as a job of a shell with job control switched on ("set -m"), is not
// ended by closing the handle (control groups would catch it, but they are not writable
// for the runner on these machines). The runner does not hunt for such processes: they
// run on after the step. When one still holds the step's output pipes, reading them to
// their ends waits for it, and only the job's time-out, which abandons the steps and so
// drops the pipes, ends that wait.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/process.hpp"

namespace qz::platform {

class ProcessGroup {
 public:
  // Holds no group; closing it does nothing.
  ProcessGroup() noexcept = default;
  // Binds the group that `child` leads. Throws Error("No process handle") when the handle
  // no longer holds a process (moved from), and IoError with kind invalid_argument when
  // the child was not started with `new_process_group`. A child whose exit has already
  // been awaited can still be bound: its group lives on until the child's handle goes.
  static ProcessGroup attach(const ChildProcess& child);

  ProcessGroup(ProcessGroup&&) noexcept = default;
  ProcessGroup& operator=(ProcessGroup&& other) noexcept;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup() { close(); }

  // Sends SIGKILL to every process of the group. Idempotent and never blocks: the
  // processes end on their own and are reaped by whoever is their parent.
  void close() noexcept;
  bool is_open() const noexcept { return leader_ != nullptr; }

 private:
  std::shared_ptr<detail::ProcessLeader> leader_;
};

// Awaits the exit of `child` and closes `group` at that very moment, so that processes
// the child left behind end while its output may still be read. The group is closed also
// when the wait fails or is cancelled. Returns what ChildProcess::wait() returns.
asio::awaitable<int> wait_and_close(ChildProcess& child, ProcessGroup& group);

struct ProcessOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Reads standard output and standard error to their ends while awaiting the exit with
// `wait_and_close`, all three at once; the first error ends it and wins. Because the
// group closes when the child exits, a background process that inherited the pipes
// cannot hold the reads open. Cancelling it stops the reads and the wait and closes the
// group.
asio::awaitable<ProcessOutput> collect_output(ChildProcess& child, ProcessGroup& group);

}  // namespace qz::platform
