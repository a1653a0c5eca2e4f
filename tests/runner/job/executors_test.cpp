/*
 * Checks how a step becomes a program, its arguments and, for docker, a container name. Each test
 * takes a fresh fixture, changes the field it is about and builds the command for one executor.
 * Commands are only compared, never run. The expected lists are exact, so a new, missing or moved
 * argument fails the test.
 */
#include "runner/job/executors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"

namespace qz {
namespace {

using Args = std::vector<std::string>;

// The values are chosen to be recognisable in the output: run 77, job "test" and runner "builder"
// make up the container name, and the secret and input values are searched for in the arguments.
struct Fixture {
  Config config;
  Resources resources;
  proto::Dispatch dispatch;
  Step step;
  std::filesystem::path workspace = "/home/r/job-abc123/source";

  Fixture() {
    config.name = "builder";
    config.image = "debian:12";
    config.launcher = "/opt/vm/launch";
    dispatch.run = 77;
    dispatch.job = "test";
    dispatch.secrets = {{"token", "secret-value"}};
    step.with = {{"my-key", "input-value"}, {"b", "other-input"}};
  }
  // Changes the fixture's executor for good, so a later build starts from the last one set.
  StepCommand build(const std::string& executor, size_t index = 2) {
    config.cap.executor = executor;
    return build_step_command({config, resources, dispatch, step, index, "make all", workspace});
  }
};

TEST(StepCommand, NativeRunsTheWrappedScriptThroughPowerShell) {
  Fixture f;
  StepCommand c = f.build("native");
  EXPECT_EQ(c.program, "powershell.exe");
  // The preference stops the script at errors of PowerShell commands, but a failing external
  // program only sets $LASTEXITCODE. The last line passes that code on as the exit code of the
  // step.
  EXPECT_EQ(c.args, (Args{"-NoProfile", "-NonInteractive", "-Command",
                          "$ErrorActionPreference='Stop'\nmake all\n"
                          "if ($LASTEXITCODE) {exit $LASTEXITCODE}"}));
  EXPECT_FALSE(c.container);
}

TEST(StepCommand, VmGivesTheLauncherTheWorkspaceAndTheScript) {
  Fixture f;
  StepCommand c = f.build("vm");
  EXPECT_EQ(c.program, "/opt/vm/launch");
  EXPECT_EQ(c.args, (Args{"/home/r/job-abc123/source", "make all"}));
  EXPECT_FALSE(c.container);
}

TEST(StepCommand, DockerArgumentsInTheirOrder) {
  Fixture f;
  f.resources = {.cpu = 4, .memory = "2gb", .gpu = 1};
  StepCommand c = f.build("docker");
  EXPECT_EQ(c.program, "docker");
  EXPECT_EQ(c.container, "qz-builder-77-test-2");
  // An -e flag with a bare name makes docker take the value from its own environment, which keeps
  // values off the command line. Input names are upper-cased and appear as B before MY-KEY
  // although they were given the other way round; the secret's name keeps its case. All options
  // must stand before the image, since what follows it is the command run inside.
  EXPECT_EQ(c.args, (Args{"run",
                          "--rm",
                          "--name",
                          "qz-builder-77-test-2",
                          "--cap-drop=ALL",
                          "--security-opt=no-new-privileges",
                          "--network=none",
                          "--mount",
                          "type=bind,source=/home/r/job-abc123/source,target=/workspace",
                          "-w",
                          "/workspace",
                          "--cpus",
                          "4",
                          "--memory",
                          "2048m",
                          "--gpus",
                          "1",
                          "-e",
                          "QZ_INPUT_B",
                          "-e",
                          "QZ_INPUT_MY-KEY",
                          "-e",
                          "QZ_SECRET_token",
                          "-e",
                          "QZ_REVISION",
                          "-e",
                          "QZ_BRANCH",
                          "-e",
                          "QZ_REPO",
                          "-e",
                          "QZ_RUN_ID",
                          "debian:12",
                          "/bin/sh",
                          "-ec",
                          "make all"}));
}

// The flags between "-w /workspace" and the first "-e".
Args resource_flags(const Args& args) {
  // The first "/workspace" that stands alone is the value of -w; the mount argument only contains
  // it as part of a longer text. An empty range means no resource flags.
  auto from = std::find(args.begin(), args.end(), "/workspace") + 1;
  auto to = std::find(from, args.end(), "-e");
  return Args(from, to);
}

TEST(StepCommand, DockerResourceFlags) {
  struct Case {
    Resources resources;
    Args flags;
  };
  // Memory comes out in megabytes: "2gb" becomes 2 * 1024 = 2048m, and a plain number already
  // counts as megabytes. Upper and lower case units are both accepted. A zero or empty value gives
  // no flag at all, not a limit of 0.
  const Case cases[] = {
      {{}, {}},
      {{.memory = "2gb"}, {"--memory", "2048m"}},
      {{.memory = "512"}, {"--memory", "512m"}},
      {{.memory = "512MB"}, {"--memory", "512m"}},
      {{.memory = "0"}, {}},
      {{.memory = "0GB"}, {}},
      {{.cpu = 2, .memory = ""}, {"--cpus", "2"}},
      {{.cpu = 0, .memory = "", .gpu = 3}, {"--gpus", "3"}},
      {{.cpu = 1, .memory = "1GB", .gpu = 2}, {"--cpus", "1", "--memory", "1024m", "--gpus", "2"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.resources = c.resources;
    EXPECT_EQ(resource_flags(f.build("docker").args), c.flags)
        << "memory '" << c.resources.memory << "'";
  }
}

TEST(StepCommand, NoInputOrSecretValueOnAnyCommandLine) {
  for (const std::string executor : {"native", "docker", "vm"}) {
    Fixture f;
    StepCommand c = f.build(executor);
    for (const auto& arg : c.args) {
      for (const std::string value : {"secret-value", "input-value", "other-input"}) {
        EXPECT_EQ(arg.find(value), std::string::npos) << executor << ": " << arg;
      }
    }
  }
}

TEST(StepCommand, ContainerNameCarriesTheStepIndex) {
  Fixture f;
  EXPECT_EQ(f.build("docker", 0).container, "qz-builder-77-test-0");
  // Index 3 is the value after --name, which must agree with the name reported to the caller.
  EXPECT_EQ(f.build("docker", 0).args[3], "qz-builder-77-test-0");
}

TEST(StepCommand, WorkspacePathIsShownAsUnicodeInTheMount) {
  Fixture f;
  // The path is not valid UTF-8. The bytes ff and fe each become one replacement character, the
  // cut-off sequence e2 82 at the end becomes a single one, and the valid two-byte letter stays as
  // it is.
  f.workspace = "/h/\xff\xfe/caf\xc3\xa9/\xe2\x82";
  EXPECT_EQ(
      f.build("docker").args[8],
      "type=bind,source=/h/\xef\xbf\xbd\xef\xbf\xbd/caf\xc3\xa9/\xef\xbf\xbd,target=/workspace");
}

TEST(StepCommand, Refusals) {
  struct Case {
    std::string executor;
    std::string memory;
    bool launcher;
    std::string error;
  };
  // Executor names must match exactly, so another case or a trailing blank is unknown. For memory
  // the unit is removed and the rest must be digits only: "1.5GB" leaves a dot, "2 GB" a blank and
  // "GB" nothing, which has its own message.
  const Case cases[] = {
      {"vm", "", false, "Missing VM launcher"},
      {"Native", "", true, "Unknown executor"},
      {"", "", true, "Unknown executor"},
      {"docker ", "", true, "Unknown executor"},
      {"docker", "1.5GB", true, "invalid digit found in string"},
      {"docker", "2 GB", true, "invalid digit found in string"},
      {"docker", "GB", true, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.resources.memory = c.memory;
    if (!c.launcher) f.config.launcher.reset();
    try {
      f.build(c.executor);
      // Reached only when no error was thrown; without it a wrongly accepted value would pass
      // unnoticed.
      ADD_FAILURE() << "built a command for '" << c.executor << "'";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << "'" << c.executor << "' '" << c.memory << "'";
    }
  }
}

TEST(StepCommand, MemoryTextMattersOnlyToDocker) {
  for (const std::string executor : {"native", "vm"}) {
    Fixture f;
    // Docker would refuse this text as a number; the other executors must not even parse it.
    f.resources.memory = "lots";
    EXPECT_NO_THROW(f.build(executor)) << executor;
  }
}

}  // namespace
}  // namespace qz
