#include "runner/job/executors.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "runner/job/memory_limit.hpp"
#include "runner/job/step_env.hpp"

namespace qz {

namespace {

// The valid range of the byte after a UTF-8 lead byte; {0, 0} for a byte that cannot
// lead a sequence.
struct SecondByte {
  unsigned char low, high;
  size_t length;
};

SecondByte second_byte(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {0x80, 0xBF, 2};
  if (lead == 0xE0) return {0xA0, 0xBF, 3};
  if (lead == 0xED) return {0x80, 0x9F, 3};
  if (lead >= 0xE1 && lead <= 0xEF) return {0x80, 0xBF, 3};
  if (lead == 0xF0) return {0x90, 0xBF, 4};
  if (lead >= 0xF1 && lead <= 0xF3) return {0x80, 0xBF, 4};
  if (lead == 0xF4) return {0x80, 0x8F, 4};
  return {0, 0, 0};
}

// A path as text: well-formed UTF-8 as it stands, each maximal ill-formed subsequence
// replaced by one U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += char(lead);
      ++i;
      continue;
    }
    SecondByte rule = second_byte(lead);
    size_t taken = 1;
    while (rule.length && taken < rule.length && i + taken < bytes.size()) {
      auto b = static_cast<unsigned char>(bytes[i + taken]);
      bool fits = taken == 1 ? (b >= rule.low && b <= rule.high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++taken;
    }
    if (rule.length && taken == rule.length) {
      out.append(bytes, i, taken);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += taken;
  }
  return out;
}

}  // namespace

std::string wrap_native_script(std::string_view script) {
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
