// The operations the async main dispatches to, one per subcommand.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runner/cli.hpp"

namespace qz {

namespace asio = boost::asio;

// register: checks the options, registers with the server and writes runner.toml.
asio::awaitable<void> register_runner(RegisterCommand command, std::filesystem::path home,
                                      std::filesystem::path config_path);

// pause, resume, unregister: sends the action word with the stored token.
asio::awaitable<void> control_runner(std::string action, std::filesystem::path home,
                                     std::filesystem::path config_path);

// run: the run loop, one session after another until runner.toml is gone.
asio::awaitable<void> run_runner(std::filesystem::path home);

enum class ServiceAction { install, start, stop, status };

// install, start, stop, status of the service.
void service_command(const std::filesystem::path& home, ServiceAction action);

// update: replaces the runner's executable with a file whose BLAKE3 digest matches.
void self_update(const std::filesystem::path& file, const std::string& blake3);

// service: hands the process to the service manager.
void start_service_dispatcher();

}  // namespace qz
