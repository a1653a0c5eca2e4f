// The job log's one door: every text of a job's log is masked and queued as one log
// message of the job through a JobLog, so no code path can send unmasked text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proto/messages.hpp"
#include "proto/request_queue.hpp"
#include "runner/job/secret_mask.hpp"

namespace qz {

namespace asio = boost::asio;

using OutgoingQueue = proto::RequestQueue<proto::RunnerReport>;

class JobLog {
 public:
  // Keeps the lease and the secrets of `dispatch` and a sender of the session's queue.
  // Copies share one masker, so every text of the job is masked in the same order.
  JobLog(std::shared_ptr<OutgoingQueue> queue, const proto::Dispatch& dispatch);

  // Masks `text` and queues it as one log message carrying the job's lease, waiting for
  // room without a limit. Throws Error("channel closed") once the queue is closed.
  asio::awaitable<void> mask_secrets(std::string_view text) const;

  // Whether the job has any secret (an empty value counts).
  bool has_secrets() const noexcept { return !masker_->empty(); }
  const std::string& lease() const noexcept { return lease_; }
  // The job's masking, for texts that reach the server outside the log.
  const SecretMasker& masker() const noexcept { return *masker_; }

 private:
  std::shared_ptr<OutgoingQueue> queue_;
  std::string lease_;
  std::shared_ptr<const SecretMasker> masker_;
};

}  // namespace qz
