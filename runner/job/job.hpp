// The job definition: the records the server sends as JSON in a dispatch's job_json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

struct Step {
  std::string name;
  std::string run;
  std::string uses;
  // The step's inputs, ordered by key.
  std::map<std::string, std::string> with;
};

struct Cache {
  std::string key;
  std::vector<std::string> paths;
  std::vector<std::string> inputs;
};

struct Resources {
  uint32_t cpu = 0;
  std::string memory;
  uint32_t gpu = 0;
};

inline constexpr uint32_t kDefaultJobTimeoutSeconds = 3600;

// Fields in declaration order; that order is the array form's and the order of the key
// list in the message for an unknown key.
struct Job {
  std::optional<std::string> resource_group;
  bool approval = false;
  uint16_t retention_days = 0;
  std::vector<std::string> metrics;
  std::vector<std::string> runs_on;
  std::vector<Step> steps;
  std::vector<std::string> needs;
  std::vector<std::string> paths;
  std::optional<std::string> when;
  Resources resources;
  int16_t priority = 0;
  std::vector<std::string> artifacts;
  std::vector<std::string> junit;
  std::optional<Cache> cache;
  std::vector<std::string> secrets;
  std::optional<std::string> environment;
  uint8_t retries = 0;
  uint32_t timeout_seconds = kDefaultJobTimeoutSeconds;
};

// Reads a job definition strictly. Throws Error whose message is the reader's, ending in
// " at line {} column {}".
Job parse_job(std::string_view json);

}  // namespace qz
