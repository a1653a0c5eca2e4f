#include "runner/job/job_log.hpp"

#include <boost/system/system_error.hpp>

#include "common/error.hpp"
#include "runner/job/secret_mask.hpp"

namespace qz {

JobLog::JobLog(std::shared_ptr<OutgoingQueue> queue, const proto::Dispatch& dispatch)
    : queue_(std::move(queue)), lease_(dispatch.lease), secrets_(dispatch.secrets) {}

asio::awaitable<void> JobLog::mask_secrets(std::string_view text) const {
  proto::RunnerReport report;
  report.lease = lease_;
  report.log = mask_secret_values(text, secrets_);
  try {
    co_await queue_->send(std::move(report));
  } catch (const boost::system::system_error&) {
    throw Error("channel closed");
  }
}

}  // namespace qz
