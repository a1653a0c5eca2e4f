// The runner's command line: the parsed record and the parser entry points.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qz {

struct RegisterCommand {
  std::string server;
  std::string token;
  std::string name;
  std::vector<std::string> labels;
  uint32_t max_jobs = 1;
  uint32_t gpu = 0;
  std::string executor = "native";
  std::string image;
  std::optional<std::filesystem::path> launcher;
  std::string toolchain;
  bool operator==(const RegisterCommand&) const = default;
};

struct RunCommand {};
struct InstallCommand {};
struct StartCommand {};
struct StopCommand {};
struct StatusCommand {};
struct PauseCommand {};
struct ResumeCommand {};
struct UnregisterCommand {};
struct UpdateCommand {
  std::filesystem::path file;
  std::string blake3;
};
struct ServiceCommand {};

using CliCommand = std::variant<RegisterCommand, RunCommand, InstallCommand, StartCommand,
                                StopCommand, StatusCommand, PauseCommand, ResumeCommand,
                                UnregisterCommand, UpdateCommand, ServiceCommand>;

struct Cli {
  std::optional<std::filesystem::path> home;
  CliCommand command;
};

// What parsing ends in when it does not produce a `Cli`: the text to print, the stream
// it goes to and the exit code (0 for help and version, 2 for errors).
struct CliExit {
  int code = 2;
  bool to_stdout = false;
  std::string text;
};

// Parses `args` (the program's name first) against the command tree and the process
// environment. Returns the parsed record or what the process must print and exit with.
std::variant<Cli, CliExit> parse_cli_args(const std::vector<std::string>& args);

// Parses the process's arguments; on a parse error, help or version it prints and ends
// the process.
Cli parse_cli(int argc, char** argv);

}  // namespace qz
