// Reading the metrics JSON files a job's steps left in its workspace: named numbers that
// travel with the job's result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

inline constexpr uint64_t kMaxMetricsBytes = 65536;  // all metrics files of one job
inline constexpr size_t kMaxMetrics = 64;

// 1 to 100 bytes of ASCII letters, digits, ".", "_" and "-", and neither "." nor "..".
bool is_valid_metric_name(std::string_view name);

// The metrics of every regular workspace file matching `patterns`, in walk order. An
// empty pattern list gives an empty map without looking at the workspace. Throws Error: a
// pattern error, the walker's message, "Invalid metrics file" (more than 64 KiB in all,
// checked from the listed sizes first, or a file outside the workspace), the JSON
// reader's message, "Duplicate or invalid metric", the file system's message, or "No
// metrics found". Blocking.
std::map<std::string, double> read_metrics_files(const std::filesystem::path& workspace,
                                                 const std::vector<std::string>& patterns);

// One file's content as a JSON object of numbers, keys in byte order; a key that occurs
// twice keeps its last value. Throws Error with the JSON reader's message otherwise.
std::map<std::string, double> parse_metrics_document(std::string_view json);

}  // namespace qz
