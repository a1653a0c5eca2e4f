#include "runner/commands.hpp"
#include "runner/not_available.hpp"

namespace qz {

void service_command(const std::filesystem::path&, ServiceAction action) {
  static constexpr const char* words[] = {"install", "start", "stop", "status"};
  throw not_available(words[static_cast<int>(action)]);
}

}  // namespace qz
