#include "runner/commands.hpp"
#include "runner/not_available.hpp"

namespace qz {

asio::awaitable<void> run_runner(std::filesystem::path) {
  throw not_available("run");
  co_return;
}

}  // namespace qz
