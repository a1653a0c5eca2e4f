#include "runner/commands.hpp"
#include "runner/not_available.hpp"

namespace qz {

asio::awaitable<void> register_runner(RegisterCommand, std::filesystem::path,
                                      std::filesystem::path) {
  throw not_available("register");
  co_return;
}

}  // namespace qz
