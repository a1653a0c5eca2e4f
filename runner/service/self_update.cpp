#include "runner/commands.hpp"
#include "runner/not_available.hpp"

namespace qz {

void self_update(const std::filesystem::path&, const std::string&) {
  throw not_available("update");
}

}  // namespace qz
