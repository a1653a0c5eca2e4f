/*
 * Registers this machine with a server and records the result in the configuration file. The order
 * matters: the existing path and the options are checked before any connection is made, and the
 * file is written only after Register has returned a credential, so a refused registration leaves
 * no file that would block the next attempt.
 */
#include <cstdio>

#include "common/error.hpp"
#include "platform/sysinfo.hpp"
#include "runner/channel.hpp"
#include "runner/commands.hpp"
#include "runner/config.hpp"
#include "runner/register_checks.hpp"
#include "store/atomic_write.hpp"

namespace qz {

namespace fs = std::filesystem;

asio::awaitable<void> register_runner(RegisterCommand command, fs::path home,
                                      fs::path config_path) {
  // Anything at the path whose metadata can be read, a folder too, counts as registered.
  std::error_code ec;
  auto status = fs::status(config_path, ec);
  if (!ec && status.type() != fs::file_type::not_found) throw Error("Already registered");
  check_register_options(command);

  Config config;
  config.name = command.name;
  config.server = command.server;
  config.image = command.image;
  config.launcher = command.launcher;
  config.max_cache_gb = 100;
  config.cap.workflow_version = 2;
  config.cap.labels = register_labels(std::move(command.labels));
  config.cap.max_jobs = command.max_jobs;
  // Bytes to MiB by a shift of 20: 17179869184 bytes become 16384.
  config.cap.memory_mb = platform::memory_figures().total_bytes >> 20;
  config.cap.cpu = platform::processor_count();
  // A count of zero means unknown and stops the command before it contacts the server.
  if (config.cap.cpu == 0) {
    throw Error("the number of hardware threads is not known for the target platform");
  }
  config.cap.gpu = command.gpu;
  config.cap.executor = command.executor;
  config.cap.toolchain = command.toolchain;

  proto::ActionsClient client = co_await connect_server(command.server);
  proto::RegisterRequest request;
  request.token = command.token;
  request.name = command.name;
  proto::Credential credential = co_await client.Register(std::move(request));
  // The stored token is the one from the reply; the command's own token is used only in the
  // request.
  config.token = std::move(credential.token);

  store::atomic_write(config_path, config_to_toml(config));
  std::printf("Registered %s in %s\n", config.name.c_str(), home.string().c_str());
  std::fflush(stdout);
}

}  // namespace qz
