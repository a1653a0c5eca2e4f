// install, start, stop and status of the service "QZRunner" through the service manager's
// tools, which run with the runner's console.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "platform/service_manager.hpp"
#include "runner/commands.hpp"

namespace qz {

// Where the command registers the service and whose command line it registers; the
// product uses the defaults.
struct ServiceCommandOptions {
  platform::ServiceManagerSettings manager;
  // The executable the service runs; the running one when empty.
  std::optional<std::filesystem::path> executable;
};

void service_command(const std::filesystem::path& home, ServiceAction action,
                     const ServiceCommandOptions& options);

// "Service manager returned exit code: {}".
Error service_manager_error(int exit_code);

// The service's command line: the executable and the home folder in double quotes,
// "--home" between them and "service" at the end.
std::string service_command_line(const std::filesystem::path& executable,
                                 const std::filesystem::path& home);

}  // namespace qz
