// The runner's own environment variables.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qz::platform {

// The value of one variable; nothing when it is not set (an empty value is a value).
std::optional<std::string> env_var(const std::string& name);

// Every variable of the runner's environment at this moment, by name.
std::map<std::string, std::string> env_snapshot();

}  // namespace qz::platform
