#include "runner/job/job_task.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cancellable_wait.hpp"
#include "runner/job/job_run.hpp"
#include "runner/job/job_totals.hpp"

namespace qz {

std::string failure_line(const Error& error) { return "\xE2\x9C\x97 " + join_chain(error) + "\n"; }

asio::awaitable<void> run_job_task(JobInputs inputs, JobBody body) {
  JobTotals totals;
  JobLog log(inputs.queue, inputs.dispatch);
  std::optional<std::string> failure;
  try {
    co_await body(inputs, log, totals);
  } catch (const std::exception& e) {
    failure = failure_line(to_error(e));
  } catch (...) {
    failure = failure_line(Error("unknown error"));
  }
  // An aborted task sends nothing more, whatever its body made of the abort.
  if (co_await cancelled()) co_return;
  if (failure) {
    try {
      co_await log.mask_secrets(*failure);
    } catch (const std::exception&) {
      co_return;  // the queue is closed (or the task aborted): the result goes the same way
    }
    if (co_await cancelled()) co_return;
  }
  proto::RunnerReport result = job_result(inputs.dispatch.lease, !failure, totals, log.masker());
  if (inputs.slot_released) inputs.slot_released->store(true);
  // A closed queue (the session has ended) or an abort drops the result without a word.
  co_await inputs.queue->channel().async_send(boost::system::error_code{},
                                              std::optional(std::move(result)),
                                              asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> job_task(JobInputs inputs) {
  co_return co_await run_job_task(std::move(inputs), run_job);
}

}  // namespace qz
