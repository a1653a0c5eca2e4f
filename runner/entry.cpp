/*
 * Turns one process invocation into one subcommand and an exit code. runner_main builds the run
 * time and blocks on dispatch_command, which parses the arguments, settles the home folder and
 * then hands over to the chosen subcommand. Failures travel up as exceptions until runner_main
 * converts them into an Error value, which report_error_exit turns into output and exit code.
 */
#include "runner/entry.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/runtime.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "runner/cli.hpp"
#include "runner/commands.hpp"

namespace qz {

namespace fs = std::filesystem;

fs::path settle_home(const std::optional<fs::path>& home) {
  fs::path chosen;
  if (home) {
    chosen = *home;
  } else if (auto profile = platform::profile_folder()) {
    chosen = *profile / ".qz-runner";
  } else {
    chosen = ".qz-runner";
  }
  std::error_code ec;
  // An already existing folder leaves ec clear, so repeated runs pass; only a real failure throws.
  fs::create_directories(chosen, ec);
  if (ec) throw IoError(ec);
  return platform::full_path(chosen);
}

asio::awaitable<void> dispatch_command(int argc, char** argv) {
  Cli cli = parse_cli(argc, argv);
  fs::path home = settle_home(cli.home);
  fs::path config_path = home / "runner.toml";

  // A reference into cli, which lives in the coroutine frame, so the pointers from get_if stay
  // valid across co_await.
  auto& command = cli.command;
  if (auto* reg = std::get_if<RegisterCommand>(&command)) {
    co_await register_runner(std::move(*reg), home, config_path);
  } else if (std::holds_alternative<RunCommand>(command)) {
    co_await run_runner(home);
  } else if (std::holds_alternative<InstallCommand>(command)) {
    // The service calls and self_update are plain calls, not awaited: they hold the calling thread
    // until they return.
    service_command(home, ServiceAction::install);
  } else if (std::holds_alternative<StartCommand>(command)) {
    service_command(home, ServiceAction::start);
  } else if (std::holds_alternative<StopCommand>(command)) {
    service_command(home, ServiceAction::stop);
  } else if (std::holds_alternative<StatusCommand>(command)) {
    service_command(home, ServiceAction::status);
  } else if (std::holds_alternative<PauseCommand>(command)) {
    co_await control_runner("pause", home, config_path);
  } else if (std::holds_alternative<ResumeCommand>(command)) {
    co_await control_runner("resume", home, config_path);
  } else if (std::holds_alternative<UnregisterCommand>(command)) {
    co_await control_runner("unregister", home, config_path);
  } else if (auto* update = std::get_if<UpdateCommand>(&command)) {
    self_update(update->file, update->blake3);
  } else if (std::holds_alternative<ServiceCommand>(command)) {
    start_service_dispatcher();
  }
}

std::optional<Error> runner_main(int argc, char** argv) {
  // Declared outside the try so that it outlives block_on; it is destroyed on return, before
  // report_error_exit can call std::exit.
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::exit(101);
  }
  try {
    runtime->block_on(dispatch_command(argc, argv));
  } catch (const std::exception& e) {
    return to_error(e);
  }
  return std::nullopt;
}

void report_error_exit(const std::optional<Error>& result) {
  // Flushed first, so that normal output comes before the report when both streams share a
  // terminal.
  std::fflush(stdout);
  if (!result) std::exit(0);
  std::fputs(format_error_report(*result).c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace qz
