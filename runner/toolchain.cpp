// The toolchain string of the hello, which ends in the digest of the runner's actions so
// that the server sees when they change.
#include <blake3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "runner/session.hpp"
#include "store/object_id.hpp"

namespace qz {

namespace {

// The actions as one compact JSON object, keys in byte order (the map's own order).
std::string actions_json(const std::map<std::string, std::string>& actions) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [name, script] : actions) json[name] = script;
  try {
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

// The plain BLAKE3 digest (no chunk prefix) in the 64-character hex form of object ids.
std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  store::ObjectId digest;
  blake3_hasher_finalize(&hasher, digest.bytes.data(), digest.bytes.size());
  return digest.to_hex();
}

}  // namespace

std::string toolchain_string(const Config& config) {
  return fmt::format("windows-x86_64-{}-{}-{}", config.cap.toolchain, config.image,
                     blake3_hex(actions_json(config.actions)));
}

}  // namespace qz
