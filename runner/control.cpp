#include <cstdio>

#include "common/error.hpp"
#include "platform/os_error.hpp"
#include "runner/channel.hpp"
#include "runner/commands.hpp"
#include "runner/config.hpp"

namespace qz {

namespace fs = std::filesystem;

asio::awaitable<void> control_runner(std::string action, fs::path home, fs::path config_path) {
  Config config = load_config(home);
  proto::ActionsClient client = co_await connect_server(config.server);
  proto::ControlRequest request;
  request.token = config.token;
  request.action = action;
  co_await client.Control(std::move(request));
  if (action == "unregister") {
    // Deleting needs no write permission on the file itself: a read-only file goes too.
    std::error_code ec;
    if (!fs::remove(config_path, ec) || ec) throw ec ? IoError(ec) : IoError(ENOENT);
  }
  std::printf("%s OK\n", action.c_str());
  std::fflush(stdout);
}

}  // namespace qz
