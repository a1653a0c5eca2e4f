// Two connected ends of a local byte stream: one as an Asio socket for the runner's own
// use, the other as a descriptor handed to a library that takes one (the gRPC channel
// that the runner's relay feeds).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace qz::platform {

struct LocalStreamPair {
  boost::asio::local::stream_protocol::socket ours;
  int theirs;  // owned by whoever takes it
};

// Fails with the system's error.
LocalStreamPair local_stream_pair(const boost::asio::any_io_executor& executor);

}  // namespace qz::platform
