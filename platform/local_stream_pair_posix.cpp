#include "platform/local_stream_pair.hpp"

#include <boost/asio/local/connect_pair.hpp>

namespace qz::platform {

LocalStreamPair local_stream_pair(const boost::asio::any_io_executor& executor) {
  boost::asio::local::stream_protocol::socket ours(executor), theirs(executor);
  boost::asio::local::connect_pair(ours, theirs);
  return {std::move(ours), theirs.release()};
}

}  // namespace qz::platform
