// The compact JSON form of Capabilities that the session sends in its hello.
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "runner/config.hpp"

namespace qz {

std::string capabilities_to_json(const Capabilities& cap) {
  // ordered_json keeps the keys in field order.
  nlohmann::ordered_json json = {
      {"workflow_version", cap.workflow_version},
      {"labels", cap.labels},
      {"max_jobs", cap.max_jobs},
      {"cpu", cap.cpu},
      {"memory_mb", cap.memory_mb},
      {"gpu", cap.gpu},
      {"actions", cap.actions},
      {"executor", cap.executor},
      {"toolchain", cap.toolchain},
  };
  try {
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace qz
