/*
 * Pins down the exact environment that build_step_environment gives a step. Inputs become
 * QZ_INPUT_ names in upper case, allow-listed variables of the runner are copied, the dispatch
 * supplies the identity values and the secrets, and HOME and USERPROFILE point at the given
 * profile folder. Comparing the whole map, or its size, also catches a variable that should not be
 * there.
 */
#include "runner/job/step_env.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qz {
namespace {

using Env = std::map<std::string, std::string>;

proto::Dispatch identity() {
  proto::Dispatch d;
  d.revision = "abc123";
  d.branch = "main";
  d.repo = "acme/app";
  d.run = 42;
  return d;
}

TEST(StepEnvironment, ClearedThenInputsAllowListIdentityAndSecrets) {
  Step step;
  step.with = {{"my-key", "input value"},
               {"level", "3"},
               {"\xc3\xbc"
                "ber",
                "u"}};
  proto::Dispatch dispatch = identity();
  dispatch.secrets = {{"token", "s3cret"}};
  // HOME must give way to the profile folder, while USER, QZ_RUNNER_TOKEN and LC_CTYPE must
  // vanish. "Path" must neither be copied nor change the value taken from "PATH".
  Env runner = {
      {"PATH", "/usr/bin"},
      {"TMPDIR", "/tmp/r"},
      {"LANG", "C.UTF-8"},
      {"DOCKER_HOST", "unix:///d.sock"},
      {"ProgramFiles(x86)", "C:\\P86"},
      {"HOME", "/root"},
      {"USER", "root"},
      {"QZ_RUNNER_TOKEN", "reg-token"},
      {"Path", "/elsewhere"},
      {"LC_CTYPE", "C"},
  };
  Env expected = {
      {"QZ_INPUT_MY-KEY", "input value"},
      {"QZ_INPUT_LEVEL", "3"},
      {"QZ_INPUT_\xc3\xbc"
       "BER",
       "u"},  // only ASCII letters change
      {"PATH", "/usr/bin"},
      {"TMPDIR", "/tmp/r"},
      {"LANG", "C.UTF-8"},
      {"DOCKER_HOST", "unix:///d.sock"},
      {"ProgramFiles(x86)", "C:\\P86"},
      {"HOME", "/job/profile"},
      {"USERPROFILE", "/job/profile"},
      {"QZ_REVISION", "abc123"},
      {"QZ_BRANCH", "main"},
      {"QZ_REPO", "acme/app"},
      {"QZ_RUN_ID", "42"},
      {"CI", "true"},
      {"QZ_SECRET_token", "s3cret"},
  };
  EXPECT_EQ(build_step_environment(step, dispatch, "/job/profile", runner), expected);
}

TEST(StepEnvironment, EveryAllowListedNameIsCopiedUnderItsOwnSpelling) {
  Env runner;
  for (auto name : kStepEnvAllowList) runner[std::string(name)] = "v-" + std::string(name);
  Env env = build_step_environment({}, identity(), "/p", runner);
  for (auto name : kStepEnvAllowList) EXPECT_EQ(env[std::string(name)], "v-" + std::string(name));
  // The 17 copied names plus HOME, USERPROFILE, QZ_REVISION, QZ_BRANCH, QZ_REPO, QZ_RUN_ID and CI.
  // The operator[] above would add a missing name, but with an empty value, which fails the
  // comparison there.
  EXPECT_EQ(env.size(), 17u + 7u);
}

TEST(StepEnvironment, NamesDifferingOnlyInCaseAreOneVariable) {
  Step step;
  // "A" sorts before "a": the later setting, from "a", wins.
  step.with = {{"A", "first"}, {"a", "second"}};
  proto::Dispatch dispatch = identity();
  dispatch.secrets = {{"token", "lower"}, {"TOKEN", "upper"}};
  Env env = build_step_environment(step, dispatch, "/p", {});
  EXPECT_EQ(env["QZ_INPUT_A"], "second");
  // The secrets map's order decides which one is later; name and value stay together.
  size_t secrets = 0;
  for (const auto& [name, value] : env) {
    if (name == "QZ_SECRET_token") {
      EXPECT_EQ(value, "lower");
      ++secrets;
    }
    if (name == "QZ_SECRET_TOKEN") {
      EXPECT_EQ(value, "upper");
      ++secrets;
    }
  }
  EXPECT_EQ(secrets, 1u);
}

}  // namespace
}  // namespace qz
