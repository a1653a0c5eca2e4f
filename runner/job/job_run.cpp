#include "runner/job/job_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/blocking_work.hpp"
#include "common/cancellable_wait.hpp"
#include "common/error.hpp"
#include "common/time_limit.hpp"
#include "platform/file.hpp"
#include "runner/job/checkout.hpp"
#include "runner/job/job.hpp"
#include "runner/job/job_folder.hpp"
#include "runner/job/job_totals.hpp"
#include "runner/job/junit_report.hpp"
#include "runner/job/metrics_report.hpp"
#include "runner/job/outputs.hpp"
#include "runner/job/pattern_set.hpp"
#include "runner/job/restore.hpp"
#include "runner/job/step_runner.hpp"
#include "runner/job/upload.hpp"

namespace qz {

namespace fs = std::filesystem;

namespace {

// After an abort nothing more of the run may happen, also where the run would otherwise
// go on after a failed step.
asio::awaitable<void> stop_if_aborted() {
  if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
}

// Everything of the run that happens inside the job folder.
asio::awaitable<void> run_in_folder(JobInputs& inputs, const Job& job, const fs::path& workspace,
                                    BlockingWork& work, JobLog& log, JobTotals& totals) {
  const proto::Dispatch& dispatch = inputs.dispatch;
  co_await log.mask_secrets(fmt::format("\n\xE2\x96\xB6 {} \xC2\xB7 {} @ {}\n", dispatch.job,
                                        dispatch.branch, dispatch.revision));

  CheckoutCounts counts;
  try {
    co_await checkout_workspace(inputs.home, workspace, inputs.client, dispatch, counts, work);
  } catch (...) {
    // The counts reached so far are reported also when the checkout fails.
    totals.bytes_received = counts.bytes_received;
    totals.bytes_reused = counts.bytes_reused;
    throw;
  }
  totals.bytes_received = counts.bytes_received;
  totals.bytes_reused = counts.bytes_reused;
  co_await log.mask_secrets(fmt::format("Checkout \xC2\xB7 {} bytes received \xC2\xB7 {} reused\n",
                                        totals.bytes_received, totals.bytes_reused));

  uint64_t restored = co_await restore_outputs(inputs.client, workspace, dispatch, work);
  co_await log.mask_secrets(
      fmt::format("Restored {} bytes from cache and dependencies\n", restored));

  // The time limit covers the steps only. A failed step does not end the run yet: the
  // reports are read first, and their errors take precedence.
  std::exception_ptr step_error;
  bool in_time = true;
  try {
    in_time = co_await with_time_limit(std::chrono::seconds(job.timeout_seconds),
                                       run_steps(workspace, *inputs.config, job, log, dispatch));
  } catch (const std::exception&) {
    step_error = std::current_exception();
  }
  co_await stop_if_aborted();
  if (!in_time) throw Error("Job timed out");

  if (!job.junit.empty()) {
    JunitCounts counts = read_junit_reports(workspace, job.junit, totals.failed_tests);
    totals.tests_total = counts.total;
    totals.tests_failed = counts.failed;
    totals.tests_skipped = counts.skipped;
    co_await log.mask_secrets(fmt::format("Tests: {} total, {} failed, {} skipped\n", counts.total,
                                          counts.failed, counts.skipped));
  }
  auto metrics = read_metrics_files(workspace, job.metrics);
  totals.metric_values = {metrics.begin(), metrics.end()};

  if (step_error) std::rethrow_exception(step_error);
  if (totals.tests_failed != 0) throw Error("Tests failed");
  co_await upload_job_outputs(workspace, inputs.client, dispatch, job, work);
}

}  // namespace

asio::awaitable<void> upload_job_outputs(const fs::path& workspace,
                                         const proto::ActionsClient& client,
                                         const proto::Dispatch& dispatch, const Job& job,
                                         BlockingWork& work) {
  if (job.artifacts.empty() && !job.cache) co_return;
  PatternSet artifacts = build_pattern_set(job.artifacts);
  PatternSet cache = job.cache ? build_pattern_set(job.cache->paths) : PatternSet();
  std::vector<OutputFile> listing = co_await work.run(
      [workspace, artifacts, cache] { return collect_outputs(workspace, artifacts, cache); });
  if (listing.empty()) co_return;
  auto queue =
      std::make_shared<OutputQueue>(co_await asio::this_coro::executor, kUploadQueueCapacity);
  co_await upload_outputs(client, listing, dispatch.lease, queue);
}

asio::awaitable<void> run_job(JobInputs& inputs, JobLog& log, JobTotals& totals) {
  const Job job = parse_job(inputs.dispatch.job_json);
  // Blocking work that writes into the job folder (the checkout's rebuild, the restore)
  // runs through this group, and the folder is removed only after all of it has ended.
  BlockingWork work;
  JobFolder folder = JobFolder::create(inputs.home, work);
  std::exception_ptr failure;
  try {
    fs::path workspace = folder.path() / "source";
    platform::create_folder(workspace);
    co_await run_in_folder(inputs, job, workspace, work, log, totals);
  } catch (...) {
    failure = std::current_exception();
  }
  // The folder is gone before the failure line and the result are queued. After an abort
  // this returns at once and the removal still runs in its turn.
  co_await folder.remove();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qz
