/*
 * Grows a pipe's buffer through fcntl, leaving one that is already large enough.
 */
#include <fcntl.h>

#include "platform/pipe_capacity.hpp"

namespace qz::platform {

size_t request_pipe_capacity(boost::asio::readable_pipe& pipe, size_t bytes) noexcept {
  int fd = pipe.native_handle();
  int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0) return 0;
  if (size_t(now) >= bytes) return size_t(now);
  int set = ::fcntl(fd, F_SETPIPE_SZ, int(bytes));
  // The kernel may round the size up, so its own figure is returned.
  return set < 0 ? size_t(now) : size_t(set);
}

}  // namespace qz::platform
