// The run of one job, the body of the job task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runner/job/job_log.hpp"
#include "runner/job/job_task.hpp"
#include "runner/job/job_totals.hpp"

namespace qz {

// Runs the job of `inputs.dispatch`, logging through `log` and filling `totals`; returns
// once the job has succeeded and throws the error that failed it.
asio::awaitable<void> run_job(JobInputs& inputs, JobLog& log, JobTotals& totals);

}  // namespace qz
