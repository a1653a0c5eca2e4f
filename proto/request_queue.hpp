// The bounded queue that feeds a request stream (Session, Upload). The caller owns it;
// closing it ends the request stream once the items already in it have gone out.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace qz::proto {

template <typename T>
using RequestQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

}  // namespace qz::proto
