// Writing runner.toml in its fixed layout: the top-level keys, then [cap], then [actions].
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "runner/config.hpp"

namespace qz {

namespace {

// A TOML basic string. Quote, backslash and every control character are escaped, so any
// well-formed UTF-8 text (Windows paths and multi-line scripts included) reads back as is.
std::string toml_string(std::string_view text, std::string_view what) {
  if (!is_valid_utf8(text)) throw Error(fmt::format("{} contains invalid UTF-8 characters", what));
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// TOML integers are signed 64-bit; a larger value would make a file that cannot be read.
uint64_t toml_integer(uint64_t value, std::string_view what) {
  if (value > uint64_t(std::numeric_limits<int64_t>::max())) {
    throw Error(fmt::format("{} is too large to be written: {}", what, value));
  }
  return value;
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// None or one element inline; two or more one per line, indented, each with a comma.
void write_list(std::string& out, std::string_view key, const std::vector<std::string>& list) {
  out += fmt::format("{} = [", key);
  if (list.size() <= 1) {
    for (const auto& item : list) out += toml_string(item, fmt::format("`cap.{}`", key));
    out += "]\n";
    return;
  }
  out += "\n";
  for (const auto& item : list) {
    out += fmt::format("    {},\n", toml_string(item, fmt::format("`cap.{}`", key)));
  }
  out += "]\n";
}

}  // namespace

std::string config_to_toml(const Config& config) {
  std::string out;
  out += fmt::format("name = {}\n", toml_string(config.name, "`name`"));
  out += fmt::format("server = {}\n", toml_string(config.server, "`server`"));
  out += fmt::format("token = {}\n", toml_string(config.token, "`token`"));
  out += fmt::format("image = {}\n", toml_string(config.image, "`image`"));
  if (config.launcher) {
    const std::string& launcher = config.launcher->native();
    if (!is_valid_utf8(launcher)) throw Error("path contains invalid UTF-8 characters");
    out += fmt::format("launcher = {}\n", toml_string(launcher, "path"));
  }
  out += fmt::format("max_cache_gb = {}\n", toml_integer(config.max_cache_gb, "`max_cache_gb`"));

  const Capabilities& cap = config.cap;
  out += "\n[cap]\n";
  out += fmt::format("workflow_version = {}\n", unsigned(cap.workflow_version));
  write_list(out, "labels", cap.labels);
  out += fmt::format("max_jobs = {}\n", cap.max_jobs);
  out += fmt::format("cpu = {}\n", cap.cpu);
  out += fmt::format("memory_mb = {}\n", toml_integer(cap.memory_mb, "`cap.memory_mb`"));
  out += fmt::format("gpu = {}\n", cap.gpu);
  write_list(out, "actions", cap.actions);
  out += fmt::format("executor = {}\n", toml_string(cap.executor, "`cap.executor`"));
  out += fmt::format("toolchain = {}\n", toml_string(cap.toolchain, "`cap.toolchain`"));

  out += "\n[actions]\n";
  for (const auto& [name, script] : config.actions) {
    std::string key = is_bare_key(name) ? name : toml_string(name, "an action name");
    out += fmt::format("{} = {}\n", key, toml_string(script, "an action script"));
  }
  return out;
}

}  // namespace qz
