// The run of one job, the body of the job task.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "common/blocking_work.hpp"
#include "proto/actions_client.hpp"
#include "proto/messages.hpp"
#include "runner/job/job.hpp"

#include "runner/job/job_log.hpp"
#include "runner/job/job_task.hpp"
#include "runner/job/job_totals.hpp"

namespace qz {

// Runs the job of `inputs.dispatch`, logging through `log` and filling `totals`; returns
// once the job has succeeded and throws the error that failed it.
// The order: the job definition, the job folder and its workspace, the header line, the
// checkout, the restore, the steps under the job's time limit, the JUnit and metrics
// reports, the upload. The job folder is removed before it returns, on every end.
asio::awaitable<void> run_job(JobInputs& inputs, JobLog& log, JobTotals& totals);

// The last step of a run: lists the files matching the job's artifact and cache patterns
// (as a piece of the job's blocking `work`) and streams them with one Upload call. No
// listing without patterns, no call when nothing matches.
asio::awaitable<void> upload_job_outputs(const std::filesystem::path& workspace,
                                         const proto::ActionsClient& client,
                                         const proto::Dispatch& dispatch, const Job& job,
                                         BlockingWork& work);

}  // namespace qz
