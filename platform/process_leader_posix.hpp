// The record of one started child that its handle and the handles of its process group
// share. A signal goes out only while the child has not been reaped, under the same lock
// as the reaping: while the child (or its zombie) exists, its process id, which is also
// its group's id, cannot be given to another process.
#pragma once

#include <sys/types.h>

#include <mutex>

namespace qz::platform::detail {

struct ProcessLeader {
  ProcessLeader(pid_t pid, bool own_group) : pid(pid), own_group(own_group) {}

  // SIGKILL to the child's group when it leads one, else to the child alone; nothing
  // once the child has been reaped.
  void kill() noexcept;
  // Reaps the child when it has ended; true once it is reaped.
  bool try_reap() noexcept;
  // Waits for the child's end and reaps it; only for a child that has been killed.
  void reap_blocking() noexcept;

  const pid_t pid;
  const bool own_group;

 private:
  std::mutex mutex_;
  bool reaped_ = false;
};

}  // namespace qz::platform::detail
