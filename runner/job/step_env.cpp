/*
 * Gathers the settings in a map keyed by upper-cased name, where the latest one wins, and drops
 * those keys at the end.
 */
#include "runner/job/step_env.hpp"

#include <utility>

namespace qz {

namespace {

// Independent of the locale; bytes outside a-z, those of UTF-8 sequences included, stay as they
// are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

// Settings keyed by the upper-cased name, each keeping the name as it was last set.
class CaseBlindEnvironment {
 public:
  void set(std::string name, std::string value) {
    // Computed before `name` is moved from. Setting "Path" and then "PATH" leaves one entry,
    // spelled "PATH", with the second value.
    auto key = ascii_upper(name);
    vars_.insert_or_assign(std::move(key), std::pair(std::move(name), std::move(value)));
  }
  std::map<std::string, std::string> take() && {
    std::map<std::string, std::string> out;
    // No emplace is refused here, since equal names would have shared one key.
    for (auto& [key, setting] : vars_)
      out.emplace(std::move(setting.first), std::move(setting.second));
    return out;
  }

 private:
  std::map<std::string, std::pair<std::string, std::string>> vars_;
};

}  // namespace

std::string input_variable(std::string_view key) { return "QZ_INPUT_" + ascii_upper(key); }

std::string secret_variable(std::string_view name) { return "QZ_SECRET_" + std::string(name); }

std::map<std::string, std::string> build_step_environment(
    const Step& step, const proto::Dispatch& dispatch, const std::filesystem::path& profile,
    const std::map<std::string, std::string>& runner_env) {
  CaseBlindEnvironment env;
  // Inputs "Mode" and "mode" both become QZ_INPUT_MODE; "mode" is later in key order, so its value
  // stays.
  for (const auto& [key, value] : step.with) env.set(input_variable(key), value);
  for (std::string_view name : kStepEnvAllowList) {
    if (auto it = runner_env.find(std::string(name)); it != runner_env.end()) {
      env.set(std::string(name), it->second);
    }
  }
  env.set("HOME", profile.string());
  env.set("USERPROFILE", profile.string());
  env.set("QZ_REVISION", dispatch.revision);
  env.set("QZ_BRANCH", dispatch.branch);
  env.set("QZ_REPO", dispatch.repo);
  env.set("QZ_RUN_ID", std::to_string(dispatch.run));
  env.set("CI", "true");
  // The prefix keeps a secret from replacing any setting made above, even though secrets come
  // last.
  for (const auto& [name, value] : dispatch.secrets) env.set(secret_variable(name), value);
  return std::move(env).take();
}

}  // namespace qz
