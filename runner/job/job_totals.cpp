/*
 * Copies a finished run's counters into the report message as they stand and passes test and
 * metric names through the masker on the way.
 */
#include "runner/job/job_totals.hpp"

#include <map>

namespace qz {

proto::RunnerReport job_result(const std::string& lease, bool passed, const JobTotals& totals,
                               const SecretMasker& masker) {
  proto::RunnerReport report;
  report.lease = lease;
  report.outcome = passed ? "passed" : "failed";
  report.bytes_received = totals.bytes_received;
  report.bytes_reused = totals.bytes_reused;
  report.tests_total = totals.tests_total;
  report.tests_failed = totals.tests_failed;
  report.tests_skipped = totals.tests_skipped;
  report.failed_tests.reserve(totals.failed_tests.size());
  for (const auto& name : totals.failed_tests) report.failed_tests.push_back(masker.mask(name));
  // The source map has no fixed iteration order and emplace leaves an existing key alone, so
  // sorting first makes the survivor of a masked-name clash predictable.
  std::map<std::string, double> ordered(totals.metric_values.begin(), totals.metric_values.end());
  for (const auto& [name, value] : ordered) report.metric_values.emplace(masker.mask(name), value);
  return report;
}

}  // namespace qz
