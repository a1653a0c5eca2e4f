#include "runner/job/job_run.hpp"

#include "common/error.hpp"

namespace qz {

// Job execution is not part of this build: every job fails with this error, which the
// job task turns into its failure line and a failed result.
asio::awaitable<void> run_job(JobInputs&, JobLog&, JobTotals&) {
  throw Error("Job execution is not available in this build of the runner");
  co_return;
}

}  // namespace qz
