#include "runner/job/job_log.hpp"

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

#include "common/error.hpp"

namespace qz {

JobLog::JobLog(std::shared_ptr<OutgoingQueue> queue, const proto::Dispatch& dispatch)
    : queue_(std::move(queue)),
      lease_(dispatch.lease),
      masker_(std::make_shared<const SecretMasker>(dispatch.secrets)) {}

asio::awaitable<void> JobLog::mask_secrets(std::string_view text) const {
  proto::RunnerReport report;
  report.lease = lease_;
  report.log = masker_->mask(text);
  try {
    co_await queue_->send(std::move(report));
  } catch (const boost::system::system_error& e) {
    // A closed queue is the session's end; any other failure (the job being aborted)
    // travels on as it is.
    namespace channel = asio::experimental::error;
    if (e.code() != channel::channel_closed && e.code() != channel::channel_cancelled) throw;
    throw Error("channel closed");
  }
}

}  // namespace qz
