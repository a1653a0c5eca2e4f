// The command of a build step for each executor: natively through PowerShell, inside a
// locked-down docker container, or through the operator's VM launcher. Pure builders;
// the step runner adds the environment and starts the process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.hpp"
#include "runner/config.hpp"
#include "runner/job/job.hpp"

namespace qz {

struct StepCommand {
  // A name looked up on the runner's PATH, or a path.
  std::string program;
  std::vector<std::string> args;
  // The container's name for a docker step.
  std::optional<std::string> container;
};

// What a step's command is built from.
struct StepCommandInputs {
  const Config& config;
  const Resources& resources;
  const proto::Dispatch& dispatch;
  const Step& step;
  size_t step_index;  // from 0
  std::string_view script;
  const std::filesystem::path& workspace;
};

// The script as PowerShell runs it: stop at the first error, and pass on the exit code
// of the last native program.
std::string wrap_native_script(std::string_view script);

// "qz-{runner}-{run}-{job}-{step index}".
std::string container_name(const Config& config, const proto::Dispatch& dispatch,
                           size_t step_index);

// The docker client's arguments. Variables are named by bare "-e" flags only: the client
// forwards their values from its own environment, so no input or secret value is ever on
// the command line. Throws the error of parse_memory_mb for an unreadable memory text.
std::vector<std::string> docker_arguments(const StepCommandInputs& in);

// The command for `config.cap.executor` ("native", "docker" or "vm"). Throws Error
// "Missing VM launcher" for "vm" without a launcher, "Unknown executor" for any other
// executor, and parse_memory_mb's error for a docker step.
StepCommand build_step_command(const StepCommandInputs& in);

}  // namespace qz
