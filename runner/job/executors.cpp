/*
 * Turns a step into a program, its arguments and, for docker, a container name, chosen by the
 * configured executor's text. The name returned for docker equals the one in its arguments, since
 * both come from container_name with the same inputs; whoever removes the container by name
 * depends on that.
 */
#include "runner/job/executors.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "runner/job/memory_limit.hpp"
#include "runner/job/step_env.hpp"

namespace qz {

namespace {

// A path as text: each maximal ill-formed UTF-8 subsequence becomes one U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  std::string out;
  append_utf8_lossy(path.native(), out);
  return out;
}

}  // namespace

std::string wrap_native_script(std::string_view script) {
  // The line break after the script keeps a last line ending in a "#" comment from swallowing the
  // exit check. Doubled braces are fmt's form of literal ones; braces inside the script are
  // inserted unchanged.
  return fmt::format("$ErrorActionPreference='Stop'\n{}\nif ($LASTEXITCODE) {{exit $LASTEXITCODE}}",
                     script);
}

std::string container_name(const Config& config, const proto::Dispatch& dispatch,
                           size_t step_index) {
  return fmt::format("qz-{}-{}-{}-{}", config.name, dispatch.run, dispatch.job, step_index);
}

std::vector<std::string> docker_arguments(const StepCommandInputs& in) {
  std::vector<std::string> args = {
      "run",
      "--rm",
      "--name",
      container_name(in.config, in.dispatch, in.step_index),
      "--cap-drop=ALL",
      "--security-opt=no-new-privileges",
      "--network=none",
      "--mount",
      fmt::format("type=bind,source={},target=/workspace", path_text(in.workspace)),
      "-w",
      "/workspace",
  };
  if (in.resources.cpu != 0) {
    args.push_back("--cpus");
    args.push_back(std::to_string(in.resources.cpu));
  }
  // The result is in MiB: "2GB" gives 2048 and the flag value "2048m", while 0 leaves the flag
  // out.
  if (uint64_t mb = parse_memory_mb(in.resources.memory); mb != 0) {
    args.push_back("--memory");
    args.push_back(fmt::format("{}m", mb));
  }
  if (in.resources.gpu != 0) {
    args.push_back("--gpus");
    args.push_back(std::to_string(in.resources.gpu));
  }
  auto name_variable = [&](std::string name) {
    args.push_back("-e");
    args.push_back(std::move(name));
  };
  for (const auto& [key, value] : in.step.with) name_variable(input_variable(key));
  for (const auto& [name, value] : in.dispatch.secrets) name_variable(secret_variable(name));
  for (const char* name : {"QZ_REVISION", "QZ_BRANCH", "QZ_REPO", "QZ_RUN_ID"}) {
    name_variable(name);
  }
  // What precedes the image is an option of docker run and what follows it is the command inside
  // the container, so new options belong above this line. With -e the shell stops at the first
  // failing command.
  args.push_back(in.config.image);
  args.push_back("/bin/sh");
  args.push_back("-ec");
  args.push_back(std::string(in.script));
  return args;
}

StepCommand build_step_command(const StepCommandInputs& in) {
  const std::string& executor = in.config.cap.executor;
  if (executor == "native") {
    return {"powershell.exe",
            {"-NoProfile", "-NonInteractive", "-Command", wrap_native_script(in.script)},
            std::nullopt};
  }
  if (executor == "docker") {
    return {"docker", docker_arguments(in), container_name(in.config, in.dispatch, in.step_index)};
  }
  if (executor == "vm") {
    if (!in.config.launcher) throw Error("Missing VM launcher");
    return {in.config.launcher->string(),
            {in.workspace.string(), std::string(in.script)},
            std::nullopt};
  }
  throw Error("Unknown executor");
}

}  // namespace qz
