// The error of a subcommand that this build does not carry yet.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace qz {

inline Error not_available(std::string_view command) {
  return Error("The " + std::string(command) + " command is not available in this build yet");
}

}  // namespace qz
