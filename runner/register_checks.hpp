// The checks and derived values of the register command that need no server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner/cli.hpp"

namespace qz {

// Fails with the first refused option: "Invalid resource limit",
// "Specify an absolute, trusted --launcher" or "Specify --image".
void check_register_options(const RegisterCommand& command);

// An absolute path (POSIX meaning here) that names an existing regular file, through links.
bool is_trusted_launcher(const std::optional<std::filesystem::path>& launcher);

// The given labels plus "windows", "x86_64" and "x64", sorted by bytes, duplicates removed.
std::vector<std::string> register_labels(std::vector<std::string> labels);

}  // namespace qz
