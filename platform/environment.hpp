// The runner's own process: its environment variables and its id.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qz::platform {

// The value of one variable; nothing when it is not set (an empty value is a value).
std::optional<std::string> env_var(const std::string& name);

// Every variable of the runner's environment at this moment, by name.
std::map<std::string, std::string> env_snapshot();

// The id of the runner's own process.
int current_process_id() noexcept;

}  // namespace qz::platform
