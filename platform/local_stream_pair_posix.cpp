#include "platform/local_stream_pair.hpp"

#include <boost/asio/local/connect_pair.hpp>

namespace qz::platform {

LocalStreamPair local_stream_pair(const boost::asio::any_io_executor& executor) {
  boost::asio::local::stream_protocol::socket ours(executor), theirs(executor);
  boost::asio::local::connect_pair(ours, theirs);
  // A local stream holds in flight only what its sender's buffer takes; the default (some
  // 200 KiB) makes a fast writer wait on the reader every few frames. Larger buffers are
  // asked for; the system caps them at its limit, which is fine too.
  constexpr int kBuffer = 4 * 1024 * 1024;
  boost::system::error_code ignored;
  ours.set_option(boost::asio::socket_base::send_buffer_size(kBuffer), ignored);
  theirs.set_option(boost::asio::socket_base::send_buffer_size(kBuffer), ignored);
  return {std::move(ours), theirs.release()};
}

}  // namespace qz::platform
