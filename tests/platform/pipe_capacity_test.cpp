/*
 * Asks for a larger buffer on a connected pipe, then a smaller one, then tries a descriptor that
 * is no pipe.
 */
#include "platform/pipe_capacity.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/writable_pipe.hpp>

namespace qz::platform {
namespace {

TEST(PipeCapacity, GrowsAPipeAndLeavesOtherDescriptorsAlone) {
  boost::asio::io_context io;
  boost::asio::readable_pipe reader(io);
  boost::asio::writable_pipe writer(io);
  boost::asio::connect_pipe(reader, writer);
  // At least, not equal: Linux may round a pipe's capacity up.
  EXPECT_GE(request_pipe_capacity(reader, 1 << 20), size_t(1 << 20));
  // Never shrinks.
  EXPECT_GE(request_pipe_capacity(reader, 4096), size_t(1 << 20));

  boost::asio::readable_pipe not_a_pipe(io, ::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Zero is the answer for a descriptor without a pipe buffer; nothing is thrown.
  EXPECT_EQ(request_pipe_capacity(not_a_pipe, 1 << 20), 0u);
}

}  // namespace
}  // namespace qz::platform
