/*
 * Ties the life of a process group to a handle, so that closing the handle kills the group, and
 * gathers a child's output and exit code. The handle shares the child's leader record and sends
 * its kill through it. Collecting the output couples the wait for the child to two pipe readers,
 * and the end of that wait closes the group.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/join.hpp"
#include "platform/os_error.hpp"
#include "platform/process_group.hpp"
#include "platform/process_leader_posix.hpp"

namespace qz::platform {

ProcessGroup ProcessGroup::attach(const ChildProcess& child) {
  if (!child.leader_) throw Error("No process handle");
  if (!child.own_group_) {
    throw IoError(std::errc::invalid_argument, "the process does not lead a process group");
  }
  ProcessGroup group;
  group.leader_ = child.leader_;
  return group;
}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
  if (this != &other) {
    close();
    leader_ = std::move(other.leader_);
  }
  return *this;
}

void ProcessGroup::close() noexcept {
  if (!leader_) return;
  leader_->kill();
  leader_.reset();
}

asio::awaitable<int> wait_and_close(ChildProcess& child, ProcessGroup& group) {
  // Closes the group however the wait ends: with the exit, an error or a cancellation.
  struct CloseOnExit {
    ProcessGroup& group;
    ~CloseOnExit() { group.close(); }
  } close_on_exit{group};
  co_return co_await child.wait();
}

namespace {

asio::awaitable<void> read_to_end(asio::readable_pipe& pipe, std::string& sink) {
  char buffer[4096];
  while (true) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so that bytes delivered together with an error are
    // kept.
    sink.append(buffer, n);
    if (ec == asio::error::eof) co_return;
    if (ec) throw IoError(std::error_code(ec));
  }
}

}  // namespace

asio::awaitable<ProcessOutput> collect_output(ChildProcess& child, ProcessGroup& group) {
  ProcessOutput output;
  // The child's exit closes the group; otherwise a descendant in it that inherited a pipe's write
  // end could keep a reader waiting for end of file.
  output.exit_code =
      co_await join_first_error(wait_and_close(child, group), read_to_end(child.out(), output.out),
                                read_to_end(child.err(), output.err));
  co_return output;
}

}  // namespace qz::platform
