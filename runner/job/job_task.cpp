#include "runner/job/job_task.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace qz {

// Job execution is not part of this build: every job is answered with one log line that
// says so and a failed result.
asio::awaitable<void> job_task(JobInputs inputs) {
  proto::RunnerReport log;
  log.lease = inputs.dispatch.lease;
  log.log = "\xE2\x9C\x97 Job execution is not available in this build of the runner\n";
  co_await inputs.queue->send(std::move(log));
  proto::RunnerReport result;
  result.lease = inputs.dispatch.lease;
  result.outcome = "failed";
  co_await inputs.queue->send(std::move(result));
}

}  // namespace qz
