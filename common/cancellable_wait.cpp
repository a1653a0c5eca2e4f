#include "common/cancellable_wait.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>

namespace qz {

bool is_cancellation(const boost::system::error_code& ec) noexcept {
  return ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled;
}

}  // namespace qz
