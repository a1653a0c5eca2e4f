#include "runner/job/step_runner.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/error.hpp"
#include "platform/environment.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"
#include "runner/job/container_guard.hpp"
#include "runner/job/executors.hpp"
#include "runner/job/release_action.hpp"
#include "runner/job/step_env.hpp"
#include "runner/job/step_join.hpp"
#include "runner/job/step_output.hpp"

namespace qz {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct StepContext {
  const fs::path& workspace;
  const fs::path& profile;
  const Config& config;
  const Job& job;
  const JobLog& log;
  const proto::Dispatch& dispatch;
};

// Runs one step's process to its end and returns its exit code. The locals are declared
// so that, when the step is cut short, they go in the order the cleanup needs: the join
// (pumps and wait, whose wait closes the process tree), the process tree, the process
// handle, the command and last the container guard, which then removes a container that
// is still armed.
asio::awaitable<uint32_t> run_step_process(const StepContext& ctx, const Step& step, size_t index,
                                           std::string_view script) {
  ContainerGuard guard;
  StepCommand command = build_step_command(
      {ctx.config, ctx.job.resources, ctx.dispatch, step, index, script, ctx.workspace});
  if (command.container) guard.arm(*command.container);

  platform::ProcessCommand process;
  process.program = std::move(command.program);
  process.args = std::move(command.args);
  process.environment =
      build_step_environment(step, ctx.dispatch, ctx.profile, platform::env_snapshot());
  process.new_process_group = true;
  process.working_folder = ctx.workspace;

  auto executor = co_await asio::this_coro::executor;
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::start(executor, process));
  } catch (const std::exception& e) {
    throw with_context("Start build step", e);
  }
  platform::ProcessGroup group = platform::ProcessGroup::attach(*child);
  // The process's 32-bit exit code: here 0 to 255, or 128 plus the number of the signal
  // that ended it.
  auto status = uint32_t(co_await join_step_io(wait_step_child(*child, group),
                                               pump_step_output(child->out(), ctx.log),
                                               pump_step_output(child->err(), ctx.log)));
  // The container ran to its end and "--rm" removes it.
  guard.disarm();
  co_return status;
}

}  // namespace

asio::awaitable<void> run_steps(const fs::path& workspace, const Config& config, const Job& job,
                                const JobLog& log, const proto::Dispatch& dispatch) {
  const fs::path profile = workspace.parent_path() / "profile";
  platform::create_folder(profile);
  const StepContext ctx{workspace, profile, config, job, log, dispatch};

  for (size_t index = 0; index < job.steps.size(); ++index) {
    const Step& step = job.steps[index];
    const size_t number = index + 1;
    // The release action is the runner's own: no process, no header, no footer, and an
    // entry of the same name in the configured actions is never run.
    if (step.uses == kReleaseAction) {
      co_await log.mask_secrets(kReleaseNotice);
      continue;
    }
    const auto started = Clock::now();
    std::string_view script = step.run;
    if (!step.uses.empty()) {
      auto action = config.actions.find(step.uses);
      if (action == config.actions.end()) throw Error("Action unavailable");
      script = action->second;
    }
    co_await log.mask_secrets(fmt::format("\n▶ Step {} · {} {}\n", number, step.name, step.uses));
    uint32_t status = co_await run_step_process(ctx, step, index, script);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    co_await log.mask_secrets(fmt::format("Step {} · {} ms · {}\n", number, elapsed.count(),
                                          platform::exit_status_text(int(status))));
    if (status != 0) throw Error(fmt::format("Step {} failed", number));
  }
}

}  // namespace qz
