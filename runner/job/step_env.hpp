// The environment of a build step: nothing inherited but a fixed allow-list, plus the
// step's inputs, the job's identity and its secrets.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "proto/messages.hpp"
#include "runner/job/job.hpp"

namespace qz {

// The names copied from the runner's own environment when they are set there.
inline constexpr std::array<std::string_view, 17> kStepEnvAllowList = {"PATH",
                                                                       "PATHEXT",
                                                                       "SystemRoot",
                                                                       "WINDIR",
                                                                       "COMSPEC",
                                                                       "ProgramFiles",
                                                                       "ProgramFiles(x86)",
                                                                       "ProgramData",
                                                                       "TEMP",
                                                                       "TMP",
                                                                       "TMPDIR",
                                                                       "LANG",
                                                                       "LC_ALL",
                                                                       "RUSTUP_HOME",
                                                                       "CARGO_HOME",
                                                                       "DOCKER_HOST",
                                                                       "DOCKER_CONFIG"};

// "QZ_INPUT_" and the key with ASCII a-z turned into A-Z.
std::string input_variable(std::string_view key);
// "QZ_SECRET_" and the secret's name as it stands.
std::string secret_variable(std::string_view name);

// The whole environment of a step, set in this order: the step's `with` inputs in key
// order, the allow-listed names found in `runner_env` (looked up by their exact name),
// HOME and USERPROFILE (the profile folder), QZ_REVISION, QZ_BRANCH, QZ_REPO, QZ_RUN_ID,
// CI=true, then the dispatch's secrets in the map's order. Names compare without regard
// to ASCII case, as the target system's environment names do: a later setting replaces
// an earlier one, name and value, so no two names of the result differ only in case.
std::map<std::string, std::string> build_step_environment(
    const Step& step, const proto::Dispatch& dispatch, const std::filesystem::path& profile,
    const std::map<std::string, std::string>& runner_env);

}  // namespace qz
