#include "runner/job/step_runner.hpp"

#include "platform/process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "runner/job/container_guard.hpp"
#include "runner/job/step_env.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/stand_ins.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Args = std::vector<std::string>;
using Logs = std::vector<std::string>;

constexpr const char* kSecret = "s3cr3t-token-value";

// Every process whose environment holds `marker` (a "NAME=value" entry).
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string env = test::file_text(fs::path("/proc") / entry->d_name / "environ");
    // Entries in environ end in a NUL. The one put in front lets the first entry match like the
    // rest, and those around the marker demand a whole entry: "QZ_RUN_ID=12" does not match
    // "QZ_RUN_ID=123".
    if (("\0"s + env).find("\0"s + marker + "\0"s) != std::string::npos) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

// How many of `pids` run "sleep 1000".
size_t sleeping(const std::vector<pid_t>& pids) {
  size_t count = 0;
  for (pid_t pid : pids) {
    // cmdline holds each argument with a closing NUL, so the arguments must be exactly sleep and
    // 1000. A shell with "sleep 1000" somewhere in its script text is not counted.
    if (test::file_text(fs::path("/proc") / std::to_string(pid) / "cmdline") ==
        "sleep\0"s + "1000\0"s)
      ++count;
  }
  return count;
}

Step script_step(std::string name, std::string run) {
  Step s;
  s.name = std::move(name);
  s.run = std::move(run);
  return s;
}

Step action_step(std::string name, std::string uses) {
  Step s;
  s.name = std::move(name);
  s.uses = std::move(uses);
  return s;
}

class StepRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the parent folder too, but not the profile beside the workspace: run_steps must
    // create that itself and fails when it exists.
    fs::create_directories(workspace);
    config.name = "r1";
    config.image = "debian:12";
    config.cap.executor = "native";
    static std::atomic<uint64_t> counter{0};
    dispatch.lease = "lease-7";
    // The process id keeps parallel test processes apart, the counter the tests within one:
    // process 4321 gives its third test 4321002. Container names and run_marker() contain the
    // number, so a clash would mix up two tests.
    dispatch.run = uint64_t(::getpid()) * 1000 + counter++;
    dispatch.job = "build";
    dispatch.revision = "rev1";
    dispatch.branch = "main";
    dispatch.repo = "acme/app";
    dispatch.secrets = {{"token", kSecret}};
    queue = std::make_shared<OutgoingQueue>(runtime.workers(), 4096);
  }

  fs::path profile() const { return workspace.parent_path() / "profile"; }
  // What every step program must receive: nothing inherited beyond the allow-list.
  std::map<std::string, std::string> expected_env(
      const std::map<std::string, std::string>& inputs) const {
    std::map<std::string, std::string> env = {
        {"HOME", profile().string()},
        {"USERPROFILE", profile().string()},
        {"QZ_REVISION", "rev1"},
        {"QZ_BRANCH", "main"},
        {"QZ_REPO", "acme/app"},
        {"QZ_RUN_ID", std::to_string(dispatch.run)},
        {"CI", "true"},
        {"QZ_SECRET_token", kSecret},
    };
    env.insert(inputs.begin(), inputs.end());
    // Values come from the test's own environment at the time of this call, so allow-listed
    // variables must still be as they were during the run. Unset names are left out, not set
    // empty.
    for (auto name : kStepEnvAllowList) {
      if (const char* value = std::getenv(std::string(name).c_str()))
        env[std::string(name)] = value;
    }
    return env;
  }
  std::string run_marker() const { return "QZ_RUN_ID=" + std::to_string(dispatch.run); }

  asio::awaitable<void> steps() {
    JobLog log(queue, dispatch);
    co_await run_steps(workspace, config, job, log, dispatch);
  }

  // Runs the steps to their end; the error, if any.
  std::optional<Error> run() {
    try {
      runtime.block_on(steps());
      return std::nullopt;
    } catch (const Error& e) {
      return e;
    }
  }

  // Runs the steps and abandons them once `when` holds (looked at every 10 ms); true
  // when they were abandoned rather than ending on their own.
  bool run_abandoned(std::function<bool()> when) {
    using namespace asio::experimental::awaitable_operators;
    // The lambda must stay a named local: its coroutine reads "when" from the closure object,
    // which therefore has to outlive it.
    auto watch = [when]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!when()) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    auto result =
        runtime.block_on([&]() -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
          // When watch() finishes first, the operator cancels steps() and waits for it to unwind
          // before completing. The index names the winner: 0 for steps(), 1 for watch().
          co_return co_await (steps() || watch());
        }());
    return result.index() == 1;
  }

  // The texts queued so far; every message carries the lease, and no secret value.
  Logs logs() {
    Logs texts;
    // Messages are taken out, so a second call returns only what was queued since. try_receive
    // returns false once nothing is waiting, which ends the loop.
    while (queue->channel().try_receive(
        [&](boost::system::error_code, std::optional<proto::RunnerReport> report) {
          ASSERT_TRUE(report);
          EXPECT_EQ(report->lease, "lease-7");
          EXPECT_EQ(report->log.find(kSecret), std::string::npos) << report->log;
          texts.push_back(report->log);
        })) {
    }
    return texts;
  }

  // The order of these members matters: workspace is built from dir, and destruction runs in
  // reverse, so the fixture lets go of the queue before the runtime ends, and the runtime ends
  // before the folders go.
  test::TempDir dir;
  fs::path workspace = dir / "job-abc123" / "source";
  test::StandIns stand_ins;
  Config config;
  Job job;
  proto::Dispatch dispatch;
  Runtime runtime{2, 1};
  std::shared_ptr<OutgoingQueue> queue;
};

// The duration varies, so any number passes. regex_match needs the whole text to fit, line end
// included. The status goes into the pattern unescaped and must hold no special characters, as
// with "exit code: 137".
MATCHER_P2(Footer, number, status, "") {
  std::regex re("Step " + std::to_string(number) + " · [0-9]+ ms · " + status + "\n");
  return std::regex_match(arg, re);
}

TEST_F(StepRunner, NoStepsCreatesTheProfileAndLogsNothing) {
  EXPECT_FALSE(run());
  EXPECT_TRUE(fs::is_directory(profile()));
  EXPECT_THAT(logs(), testing::IsEmpty());
}

TEST_F(StepRunner, ProfileFolderThatCannotBeCreatedEndsTheRun) {
  job.steps = {script_step("Build", "echo ran")};
  // Error 17 is EEXIST: a profile folder that is already there is refused, not reused. Tests that
  // run steps repeatedly must remove it in between.
  fs::create_directory(profile());
  auto error = run();
  ASSERT_TRUE(error);
  EXPECT_THAT(error->message(), testing::HasSubstr("(os error 17)"));
  // Not its parents either.
  workspace = dir / "missing" / "source";
  error = run();
  ASSERT_TRUE(error);
  // Error 2 is ENOENT: only the last folder of the path is created, never a missing parent.
  EXPECT_THAT(error->message(), testing::HasSubstr("(os error 2)"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_THAT(stand_ins.calls(), testing::IsEmpty());
  EXPECT_THAT(logs(), testing::IsEmpty());
}

TEST_F(StepRunner, NativeStepWithAReleaseStepFirst) {
  ::setenv("QZ_LEAK_CHECK", "leaked", 1);
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/runner/home", 1);
  Step build = script_step("Build", "echo err >&2; echo \"stdin $(readlink /proc/self/fd/0)\"");
  build.with = {{"my-key", "input-value"}};
  job.steps = {action_step("Release", "qz/release@v1"), build};
  EXPECT_FALSE(run());
  ::unsetenv("QZ_LEAK_CHECK");
  ::setenv("HOME", home.c_str(), 1);

  Logs got = logs();
  // One message for the release step, then header, one line from each pipe and footer for Build.
  // The release step has no header or footer but still counts, hence "Step 2".
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "Release requested. QZ Hub will publish this revision after success.\n");
  EXPECT_EQ(got[1], "\n▶ Step 2 · Build \n");
  // The two pipes are pumped independently.
  EXPECT_THAT((Logs{got[2], got[3]}), testing::UnorderedElementsAre("err\n", "stdin /dev/null\n"));
  EXPECT_THAT(got[4], Footer(2, "exit code: 0"));

  auto calls = stand_ins.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "powershell.exe");
  // The line added before the script makes PowerShell stop at a cmdlet error; the one after it
  // passes on a program's nonzero exit code as PowerShell's own.
  EXPECT_EQ(calls[0].args, (Args{"-NoProfile", "-NonInteractive", "-Command",
                                 "$ErrorActionPreference='Stop'\necho err >&2; echo \"stdin "
                                 "$(readlink /proc/self/fd/0)\"\nif ($LASTEXITCODE) {exit "
                                 "$LASTEXITCODE}"}));
  EXPECT_EQ(calls[0].cwd, fs::canonical(workspace));

  // The whole map is compared, so QZ_LEAK_CHECK getting through, or /runner/home in place of the
  // profile, would fail here.
  EXPECT_EQ(calls[0].env, expected_env({{"QZ_INPUT_MY-KEY", "input-value"}}));
}

TEST_F(StepRunner, ActionScriptComesFromTheConfiguration) {
  config.actions = {{"acme/test@v2", "echo from-action"}, {"qz/release@v1", "echo never"}};
  job.steps = {action_step("Test", "acme/test@v2"), action_step("Ship", "qz/release@v1")};
  // With both set, uses decides: the step's own script is not run.
  job.steps[0].run = "echo ignored";
  EXPECT_FALSE(run());
  Logs got = logs();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "\n▶ Step 1 · Test acme/test@v2\n");
  EXPECT_EQ(got[1], "from-action\n");
  EXPECT_THAT(got[2], Footer(1, "exit code: 0"));
  EXPECT_EQ(got[3], "Release requested. QZ Hub will publish this revision after success.\n");
  EXPECT_EQ(stand_ins.calls().size(), 1u);
}

TEST_F(StepRunner, FailingStepStopsTheRun) {
  job.steps = {script_step("One", "true"), script_step("Two", "exit 1"),
               script_step("Three", "echo never")};
  auto error = run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "Step 2 failed");
  Logs got = logs();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], "\n▶ Step 2 · Two \n");
  EXPECT_THAT(got[3], Footer(2, "exit code: 1"));
  EXPECT_EQ(stand_ins.calls().size(), 2u);
}

TEST_F(StepRunner, StepEndedByASignalReportsTheSignal) {
  job.steps = {script_step("Crash", "kill -9 $$")};
  auto error = run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "Step 1 failed");
  // Death by a signal is reported as 128 plus its number: 128 + 9 = 137.
  EXPECT_THAT(logs().back(), Footer(1, "exit code: 137"));
}

TEST_F(StepRunner, FailuresBeforeAnyProcess) {
  // "header" tells whether the failure comes after the step's header was logged: an unavailable
  // action fails before it, while the launcher, executor and memory errors come after it.
  struct Case {
    std::string executor;
    bool launcher;
    std::string memory;
    Step step;
    std::string error;
    bool header;
  };
  const Case cases[] = {
      {"native", true, "", action_step("Lint", "acme/missing@v1"), "Action unavailable", false},
      {"vm", false, "", script_step("Boot", "true"), "Missing VM launcher", true},
      {"podman", true, "", script_step("Run", "true"), "Unknown executor", true},
      {"docker", true, "1.5GB", script_step("Run", "true"), "invalid digit found in string", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each run creates the profile anew and would otherwise fail on the one left by the previous
    // case.
    fs::remove_all(profile());
    config.cap.executor = c.executor;
    config.launcher = c.launcher ? std::optional<fs::path>(stand_ins.launcher()) : std::nullopt;
    job.resources.memory = c.memory;
    job.steps = {c.step, script_step("Never", "true")};
    auto error = run();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), c.error);
    Logs expected;
    if (c.header) expected.push_back("\n▶ Step 1 · " + c.step.name + " \n");
    EXPECT_EQ(logs(), expected);
  }
  // No process was started, and no container removed.
  {
    ContainerGuard sentinel;
    sentinel.arm("sentinel");
  }
  ASSERT_TRUE(stand_ins.wait_for_calls(1, 10s));
  auto calls = stand_ins.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Args{"rm", "-f", "sentinel"}));
}

TEST_F(StepRunner, UnstartableProgramFailsWithTheSystemErrorAsCause) {
  struct Case {
    std::string program;  // what stands at bin/powershell.exe, if anything
    std::string cause;
  };
  // The first case leaves no file, so the search in PATH fails. In the second the file is found
  // and executable, but starting it gives ENOENT because its interpreter does not exist.
  const Case cases[] = {
      {"", "program \"powershell.exe\" not found"},
      {"#!/nonexistent/interpreter\n", "No such file or directory (os error 2)"},
  };
  ::setenv("PATH", stand_ins.bin().c_str(), 1);  // and no other folder
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    fs::remove_all(profile());
    fs::remove(stand_ins.bin() / "powershell.exe");
    if (!c.program.empty()) {
      // The temporary stream closes at the end of this statement, so the text is written out and
      // the file is no longer open for writing when it is executed.
      std::ofstream(stand_ins.bin() / "powershell.exe") << c.program;
      fs::permissions(stand_ins.bin() / "powershell.exe", fs::perms::owner_all);
    }
    job.steps = {script_step("Build", "true")};
    auto error = run();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Start build step");
    ASSERT_EQ(error->causes().size(), 1u);
    EXPECT_THAT(error->causes()[0], testing::StartsWith(c.cause));
    EXPECT_EQ(logs(), (Logs{"\n▶ Step 1 · Build \n"}));
  }
}

TEST_F(StepRunner, VmLauncherGetsTheWorkspaceAndTheScript) {
  config.cap.executor = "vm";
  config.launcher = stand_ins.launcher();
  job.steps = {script_step("Boot", "echo booted")};
  EXPECT_FALSE(run());
  auto calls = stand_ins.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "vm-launcher");
  // The launcher gets the script as written, without the PowerShell lines that the native executor
  // adds.
  EXPECT_EQ(calls[0].args, (Args{workspace.string(), "echo booted"}));
  EXPECT_EQ(calls[0].env, expected_env({}));
  EXPECT_EQ(calls[0].cwd, fs::canonical(workspace));
  EXPECT_EQ(logs()[1], "booted\n");
}

TEST_F(StepRunner, DockerStepThatEndsRemovesNoContainer) {
  config.cap.executor = "docker";
  job.resources = {.cpu = 2, .memory = "512", .gpu = 0};
  Step build = script_step("Build", "echo in-container");
  build.with = {{"level", "3"}};
  job.steps = {build, script_step("Fail", "exit 3")};
  auto error = run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "Step 2 failed");

  auto calls = stand_ins.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The last part counts from 0 while log texts count from 1: Step 1 runs as "-build-0", Step 2 as
  // "-build-1".
  const std::string name = "qz-r1-" + std::to_string(dispatch.run) + "-build-0";
  // "-e" with a bare name makes the client copy that variable from its own environment. HOME,
  // USERPROFILE and CI are in that environment too but are not forwarded. The memory "512" becomes
  // "512m".
  EXPECT_EQ(calls[0].args, (Args{"run",
                                 "--rm",
                                 "--name",
                                 name,
                                 "--cap-drop=ALL",
                                 "--security-opt=no-new-privileges",
                                 "--network=none",
                                 "--mount",
                                 "type=bind,source=" + workspace.string() + ",target=/workspace",
                                 "-w",
                                 "/workspace",
                                 "--cpus",
                                 "2",
                                 "--memory",
                                 "512m",
                                 "-e",
                                 "QZ_INPUT_LEVEL",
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
                                 "echo in-container"}));
  // The client holds every value it forwards; no value is on its command line.
  EXPECT_EQ(calls[0].env, expected_env({{"QZ_INPUT_LEVEL", "3"}}));
  EXPECT_EQ(calls[0].cwd, fs::canonical(workspace));
  for (const auto& call : calls) {
    for (const auto& arg : call.args) EXPECT_EQ(arg.find(kSecret), std::string::npos) << arg;
  }
  EXPECT_EQ(calls[1].args[3], "qz-r1-" + std::to_string(dispatch.run) + "-build-1");

  // A removal started now is recorded after any the two steps might have started.
  {
    ContainerGuard sentinel;
    sentinel.arm("sentinel");
  }
  ASSERT_TRUE(stand_ins.wait_for_calls(3, 10s));
  calls = stand_ins.calls();
  // Two "run" calls plus the sentinel: a step that ends by itself, failing or not, leaves the
  // clean-up to --rm.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].args, (Args{"rm", "-f", "sentinel"}));
}

TEST_F(StepRunner, AbandonedDockerStepRemovesItsContainer) {
  config.cap.executor = "docker";
  job.steps = {script_step("Serve", "echo up; sleep 1000")};
  ASSERT_TRUE(run_abandoned([&] { return sleeping(processes_with(run_marker())) == 1; }));
  // A container belongs to the docker daemon and can outlive its client, so abandoning the step
  // needs a separate "rm -f". That call runs in the background, hence the wait.
  ASSERT_TRUE(stand_ins.wait_for_calls(2, 10s));
  auto calls = stand_ins.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args,
            (Args{"rm", "-f", "qz-r1-" + std::to_string(dispatch.run) + "-build-0"}));
  // No footer for an abandoned step.
  for (const auto& text : logs()) EXPECT_EQ(text.find("ms · exit code"), std::string::npos);
}

TEST_F(StepRunner, AbandonedStepLeavesNoProcessBehind) {
  // The final "wait" keeps the shell alive beside its two children, so a whole group of processes
  // has to go.
  job.steps = {script_step("Serve", "sleep 1000 & sleep 1000 & wait")};
  ASSERT_TRUE(run_abandoned([&] { return sleeping(processes_with(run_marker())) == 2; }));
  // Killed processes can stay visible in /proc for a moment, so the check repeats for up to a
  // second.
  auto deadline = std::chrono::steady_clock::now() + 1s;
  while (!processes_with(run_marker()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(processes_with(run_marker()), testing::IsEmpty());
  EXPECT_EQ(::kill(::getpid(), 0), 0);
}

TEST_F(StepRunner, BackgroundProcessEndsWithTheStep) {
  // The background sleep holds the step's output pipes; the step still ends promptly.
  job.steps = {script_step("Spawn", "sleep 1000 & echo spawned")};
  // The shell exits at once, but a sleep left alive would keep the pipes open for 1000 seconds and
  // this call with them.
  EXPECT_FALSE(run());
  EXPECT_THAT(logs(), testing::Contains("spawned\n"));
  auto deadline = std::chrono::steady_clock::now() + 1s;
  while (!processes_with(run_marker()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(processes_with(run_marker()), testing::IsEmpty());
}

TEST_F(StepRunner, EveryLineIsMasked) {
  Step leaky = script_step(std::string("Leak ") + kSecret,
                           "echo \"value=$QZ_SECRET_token\"; echo \"$QZ_SECRET_token\" >&2");
  job.steps = {leaky};
  EXPECT_FALSE(run());
  Logs got = logs();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "\n▶ Step 1 · Leak *** \n");
  EXPECT_THAT((Logs{got[1], got[2]}), testing::UnorderedElementsAre("value=***\n", "***\n"));
  for (const auto& text : got) EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

TEST_F(StepRunner, ClosedQueueEndsTheRun) {
  job.steps = {script_step("Build", "echo never")};
  // The step's header is its first message and can no longer be queued, so the run ends before a
  // program is started.
  queue->close();
  auto error = run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "channel closed");
  EXPECT_THAT(stand_ins.calls(), testing::IsEmpty());
}

// Codes with the top bit set are negative as int and appear as unsigned hexadecimal: -1073741819
// gives 0xc0000005. The largest positive value, 0x7fffffff, is still written in decimal.
TEST(ExitStatusText, DecimalOrHexadecimal) {
  EXPECT_EQ(qz::platform::exit_status_text(int(0)), "exit code: 0");
  EXPECT_EQ(qz::platform::exit_status_text(int(1)), "exit code: 1");
  EXPECT_EQ(qz::platform::exit_status_text(int(0x7fffffffu)), "exit code: 2147483647");
  EXPECT_EQ(qz::platform::exit_status_text(int(0x80000000u)), "exit code: 0x80000000");
  EXPECT_EQ(qz::platform::exit_status_text(int(0xC0000005u)), "exit code: 0xc0000005");
}

}  // namespace
}  // namespace qz
