/*
 * Copies environment values out as strings, so callers hold no pointers into the process
 * environment.
 */
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/environment.hpp"

extern char** environ;

namespace qz::platform {

std::optional<std::string> env_var(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

std::map<std::string, std::string> env_snapshot() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;  // not a variable
    // The first equals sign splits, so A=b=c gives A the value b=c; emplace keeps the first of two
    // entries with the same name.
    out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

int current_process_id() noexcept { return int(::getpid()); }

}  // namespace qz::platform
