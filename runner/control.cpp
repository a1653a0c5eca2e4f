#include "runner/commands.hpp"
#include "runner/not_available.hpp"

namespace qz {

asio::awaitable<void> control_runner(std::string action, std::filesystem::path,
                                     std::filesystem::path) {
  throw not_available(action);
  co_return;
}

}  // namespace qz
