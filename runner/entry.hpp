// The executable's entry: the run time, the async main and the exit report.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace qz {

namespace asio = boost::asio;

// The home folder from --home / QZ_RUNNER_HOME, else the profile folder joined with
// ".qz-runner", else the relative ".qz-runner"; created with its parents and made
// absolute without resolving links. Throws IoError.
std::filesystem::path settle_home(const std::optional<std::filesystem::path>& home);

// The async main: parses the command line, settles the home folder and runs the chosen
// subcommand.
asio::awaitable<void> dispatch_command(int argc, char** argv);

// Builds the run time and blocks on the async main; returns its error, if any.
// A run time that cannot be built ends the process with exit code 101.
std::optional<Error> runner_main(int argc, char** argv);

// Ends the process: 0 on success, else the error report on standard error and 1.
[[noreturn]] void report_error_exit(const std::optional<Error>& result);

}  // namespace qz
