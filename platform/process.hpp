// Child processes: start a program found by name on PATH, read what it prints, await its
// exit and end it.
//
// A child always reads standard input from the null device; its standard output and
// standard error are pipes the caller reads through `out()` and `err()`. A child started
// with `new_process_group` leads a process group of its own, and `kill()` then ends every
// process in that group, also those the child left behind after it exited. The group as
// a handle of its own is `ProcessGroup` (platform/process_group.hpp).
//
// The exit is awaited through a descriptor of the process, so waiting needs no signal
// handler and never reaps another part of the runner's children. Awaiting the exit does
// not reap the child: its process id stays reserved until the handle is dropped, so that
// signalling the child or its group can never reach an unrelated process that was given
// the same id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>

namespace qz::platform {

namespace asio = boost::asio;

struct ProcessCommand {
  // A name looked up on the runner's own PATH, or a path (anything holding a '/') used as
  // it stands.
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment; nothing means the runner's own. The program is looked
  // up on the runner's PATH either way, so a given environment never changes which
  // program runs.
  std::optional<std::map<std::string, std::string>> environment;
  // Start the child as the leader of a new process group.
  bool new_process_group = false;
  // The child's working folder; nothing means the runner's own.
  std::optional<std::filesystem::path> working_folder;
};

namespace detail {
struct ProcessLeader;
}

// The file the runner would start for `program`: a path is returned as it stands, a name
// is searched in the folders of the runner's PATH (empty entries are skipped) for an
// executable regular file. Nothing when there is none.
std::optional<std::filesystem::path> find_program(const std::string& program);

class ChildProcess {
 public:
  // Starts the child; its pipes and exit wait use `executor`. Throws IoError when the
  // program cannot be found or started (kind no_such_file_or_directory when not found;
  // a working folder that cannot be entered gives an error at that folder's path),
  // or, with kind invalid_argument, when a text holds a NUL character or a variable name
  // is empty or holds '='.
  static ChildProcess start(const asio::any_io_executor& executor, const ProcessCommand& command);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that has not been awaited to its end is killed and reaped in the background,
  // so that no process outlives its handle. A group leader's whole group is killed, also
  // after the child itself exited.
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  bool leads_group() const noexcept { return own_group_; }
  asio::readable_pipe& out() noexcept { return out_; }
  asio::readable_pipe& err() noexcept { return err_; }

  // Awaits the child's exit and returns its exit code, or 128 plus the signal number when
  // a signal ended it. Can be awaited again after it returned; honours cancellation.
  asio::awaitable<int> wait();
  bool exited() const noexcept { return exit_code_.has_value(); }

  // Sends SIGKILL to the child's process group (when it leads one) or to the child.
  // Does nothing for a handle that no longer holds a child.
  void kill() noexcept;

 private:
  friend class ProcessGroup;
  ChildProcess(const asio::any_io_executor& executor);
  void release() noexcept;

  pid_t pid_ = -1;
  bool own_group_ = false;
  std::shared_ptr<detail::ProcessLeader> leader_;
  std::optional<int> exit_code_;
  asio::posix::stream_descriptor pidfd_;
  asio::readable_pipe out_;
  asio::readable_pipe err_;
};

// Runs the program with the runner's own standard input, output and error, so that what
// it prints reaches the runner's console, and blocks until it exits. Returns its exit code,
// or 128 plus the signal number when a signal ended it. Throws IoError as `start` does.
int run_attached(const ProcessCommand& command);

// An exit code as the runner shows it: "exit code: " and the code in decimal, or, when its
// highest bit is set, in lower-case hexadecimal after "0x".
std::string exit_status_text(int code);

}  // namespace qz::platform
