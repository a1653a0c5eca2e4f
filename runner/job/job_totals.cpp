#include "runner/job/job_totals.hpp"

namespace qz {

proto::RunnerReport job_result(const std::string& lease, bool passed, const JobTotals& totals) {
  proto::RunnerReport report;
  report.lease = lease;
  report.outcome = passed ? "passed" : "failed";
  report.bytes_received = totals.bytes_received;
  report.bytes_reused = totals.bytes_reused;
  report.tests_total = totals.tests_total;
  report.tests_failed = totals.tests_failed;
  report.tests_skipped = totals.tests_skipped;
  report.failed_tests = totals.failed_tests;
  report.metric_values = totals.metric_values;
  return report;
}

}  // namespace qz
