/*
 * Checks registration options locally and builds the label list; the launcher and image rules
 * apply only to the "vm" and "docker" executors respectively.
 */
#include "runner/register_checks.hpp"

#include <algorithm>

#include "common/error.hpp"

namespace qz {

namespace fs = std::filesystem;

bool is_trusted_launcher(const std::optional<fs::path>& launcher) {
  if (!launcher || !launcher->is_absolute()) return false;
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path return false instead of throwing.
  return fs::is_regular_file(*launcher, ec);
}

void check_register_options(const RegisterCommand& c) {
  if (c.max_jobs < 1 || c.max_jobs > 128 || c.gpu > 1024) throw Error("Invalid resource limit");
  if (c.executor == "vm" && !is_trusted_launcher(c.launcher)) {
    throw Error("Specify an absolute, trusted --launcher");
  }
  if (c.executor == "docker" && (c.image.empty() || c.image.front() == '-')) {
    throw Error("Specify --image");
  }
}

std::vector<std::string> register_labels(std::vector<std::string> labels) {
  labels.push_back("windows");
  labels.push_back("x86_64");
  labels.push_back("x64");
  // std::string compares by char_traits<char>, which orders as unsigned bytes.
  std::sort(labels.begin(), labels.end());
  // unique drops only neighbouring equals, hence the sort first: "x64" and "gpu" give gpu,
  // windows, x64, x86_64.
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

}  // namespace qz
