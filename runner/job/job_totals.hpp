// The out-values of one job, owned by the job task, filled in as the run proceeds and
// read once into the job's result message.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/messages.hpp"
#include "runner/job/secret_mask.hpp"

namespace qz {

struct JobTotals {
  uint64_t bytes_received = 0;
  uint64_t bytes_reused = 0;
  uint32_t tests_total = 0;
  uint32_t tests_failed = 0;
  uint32_t tests_skipped = 0;
  std::vector<std::string> failed_tests;
  std::unordered_map<std::string, double> metric_values;
};

// The job's result: only the lease, the outcome ("passed" or "failed") and the totals
// are set; every other field keeps its default. The names of failing tests and of
// metrics come from the job's own files, so they are masked like the job log: no secret
// reaches the server in them. Metric names that become one under the mask keep the
// first value in name order.
proto::RunnerReport job_result(const std::string& lease, bool passed, const JobTotals& totals,
                               const SecretMasker& masker);

}  // namespace qz
