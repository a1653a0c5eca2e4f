// runner.toml: what the runner learnt when it was registered (`Config`) and what it offers
// (`Capabilities`, the file's `cap` table), with the loader, the writer and the compact
// JSON form of the capabilities that the session sends in its hello.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// The name of the configuration file inside the home folder.
inline constexpr std::string_view kConfigFileName = "runner.toml";

// What the runner offers. Fields are in the order in which they are written.
struct Capabilities {
  uint8_t workflow_version = 0;  // 2 at registration and after every load
  std::vector<std::string> labels;
  uint32_t max_jobs = 0;             // the session's slot limit; a load accepts 1 to 128
  uint32_t cpu = 0;                  // logical processors at registration
  uint64_t memory_mb = 0;            // physical memory at registration, in 2^20 bytes
  uint32_t gpu = 0;                  // GPUs offered; above 0 enables the GPU probe
  std::vector<std::string> actions;  // after a load: the keys of Config::actions, in order
  std::string executor;              // "native", "docker" or "vm"
  std::string toolchain;
  bool operator==(const Capabilities&) const = default;
};

// The contents of runner.toml. Fields are in the order in which they are written.
struct Config {
  std::string name;
  std::string server;  // the server origin
  std::string token;   // the runner credential returned by the server at registration
  std::string image;   // docker image; "" when none was given
  std::optional<std::filesystem::path> launcher;  // VM launcher; present-but-empty is kept
  uint64_t max_cache_gb = 0;                      // size limit of the cache folder, in 2^30 bytes
  Capabilities cap;
  // Action name to script text, in ascending byte order of the names.
  std::map<std::string, std::string> actions;
  bool operator==(const Config&) const = default;
};

// Reads `home`/runner.toml. Throws qz::Error:
// - "Register this runner first", caused by the read error, when the file is missing,
//   unreadable, not a regular file (after following links), larger than 16 MiB or not
//   UTF-8;
// - the reading error itself, with no context, for TOML syntax errors, duplicate keys,
//   "missing field `{key}`", "invalid type: {found}, expected {expected}", integers out
//   of their field's range and "invalid length {position}, expected struct Capabilities
//   with 9 elements" (a positional `cap` array lacking a required value);
// - "Invalid capacity" when `cap.max_jobs` is outside 1 to 128.
// Unknown keys are ignored. The result always has `cap.workflow_version` 2 and
// `cap.actions` equal to the keys of `actions`; the file itself is never changed.
Config load_config(const std::filesystem::path& home);

// The reading of load_config after the file has been read: the TOML text onto `Config`,
// the two corrections and the capacity check, with the same errors.
Config config_from_toml(std::string_view text);

// The TOML text of runner.toml in its fixed layout (top-level keys, then [cap], then
// [actions]; every line ends with a line feed). Throws qz::Error "path contains invalid
// UTF-8 characters" for a launcher path that is not Unicode text. Rather than write a file
// that cannot be read back, it also refuses other text that is not well-formed UTF-8 and
// a `max_cache_gb` or `cap.memory_mb` above the largest TOML integer (2^63 - 1).
std::string config_to_toml(const Config& config);

// The compact JSON object of `cap` (all nine keys in field order, no whitespace, no
// trailing line feed). Throws qz::Error for text that is not well-formed UTF-8.
std::string capabilities_to_json(const Capabilities& cap);

}  // namespace qz
