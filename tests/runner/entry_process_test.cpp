// Runs the built executable and checks exit codes, streams and home folder effects.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/run_process.hpp"

namespace qz::test {
namespace {

namespace fs = std::filesystem;

// emplace leaves an existing entry alone, so a value set by the caller wins over these. The
// options are taken by value, so the caller's copy does not change.
ProcessResult runner(std::vector<std::string> args, ProcessOptions options = {}) {
  options.env.emplace("QZ_RUNNER_HOME", std::nullopt);
  options.env.emplace("QZ_RUNNER_TOKEN", std::nullopt);
  return run_process(QZ_RUNNER_EXE, args, options);
}

TEST(RunnerProcess, ExitCodesAndStreams) {
  TempDir dir;
  auto none = runner({});
  // Wrong usage exits with 2 and writes to standard error only, while help that was asked for
  // exits with 0 and goes to standard output.
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_NE(none.err.find("Usage:"), std::string::npos);

  auto help = runner({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("QZ Actions runner"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  auto version = runner({"-V"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "qz-runner 0.5.5\n");

  auto bad = runner({"--home", (dir / "h").string(), "run", "stray"});
  EXPECT_EQ(bad.exit_code, 2);
  // rfind with position 0 can match only at the start, so this is a prefix test. Parse errors
  // begin with a lower-case "error:", failures of a running command with "Error: ".
  EXPECT_EQ(bad.err.rfind("error:", 0), 0u) << bad.err;
  EXPECT_FALSE(fs::exists(dir / "h")) << "a parse error creates no home folder";
}

TEST(RunnerProcess, HomeIsCreatedWithParentsForEverySubcommand) {
  TempDir dir;
  const std::vector<std::vector<std::string>> commands = {
      {"status"}, {"update", "--file", "x", "--blake3", "00"}, {"pause"}, {"run"}};
  int i = 0;
  for (const auto& command : commands) {
    // None of the three levels exists yet, and the number gives each command a tree of its own.
    fs::path home = dir / std::to_string(i++) / "deep" / "home";
    std::vector<std::string> args{"--home", home.string()};
    args.insert(args.end(), command.begin(), command.end());
    auto result = runner(args);
    EXPECT_TRUE(fs::is_directory(home)) << command[0];
    // The commands may fail for their own reasons, as update does when its file is missing; only 2
    // would mean that the arguments were rejected.
    EXPECT_NE(result.exit_code, 2) << command[0] << result.err;
  }
}

TEST(RunnerProcess, HomeFromEnvironmentAndRelativeHome) {
  TempDir dir;
  ProcessOptions env_home;
  env_home.env["QZ_RUNNER_HOME"] = (dir / "env-home").string();
  auto result = run_process(QZ_RUNNER_EXE, {"status"}, env_home);
  EXPECT_TRUE(fs::is_directory(dir / "env-home")) << result.err;

  ProcessOptions in_dir;
  in_dir.cwd = dir.path();
  // A relative home is resolved against the working directory of the started process.
  runner({"--home", "rel", "status"}, in_dir);
  EXPECT_TRUE(fs::is_directory(dir / "rel"));

  ProcessOptions profile;
  profile.cwd = dir.path();
  // With neither the option nor the variable given, the home is .qz-runner below HOME.
  profile.env["HOME"] = (dir / "profile").string();
  runner({"status"}, profile);
  EXPECT_TRUE(fs::is_directory(dir / "profile" / ".qz-runner"));

  ProcessOptions empty_env;
  // An empty value counts as given and is a usage error; it does not fall back to HOME.
  empty_env.env["QZ_RUNNER_HOME"] = "";
  auto empty = run_process(QZ_RUNNER_EXE, {"status"}, empty_env);
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(runner({"--home", "", "status"}).exit_code, 2);
}

TEST(RunnerProcess, HomeThatIsAFileFailsWithTheSystemMessage) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto result = runner({"--home", (dir / "file").string(), "status"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("(os error "), std::string::npos) << result.err;
  EXPECT_TRUE(result.out.empty());
}

TEST(RunnerProcess, FailingSubcommandPrintsOneErrorLine) {
  TempDir dir;
  // The home can be created here, so the failure comes from the missing update file. Comparing all
  // of standard error also rules out extra lines.
  auto result = runner({"--home", (dir / "h").string(), "update", "--file", (dir / "none").string(),
                        "--blake3", "00"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace qz::test
