// Feeds arbitrary bytes to the manifest decoder and the manifest check. Both may refuse
// their input only with CoreError; a decoded manifest encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "store/core_error.hpp"
#include "store/manifest.hpp"

using namespace qz::store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  FileManifest manifest;
  try {
    manifest = decode_manifest(bytes);
  } catch (const CoreError& e) {
    if (e.kind() != CoreError::Kind::Serialization) std::abort();
    return 0;
  }
  auto again = encode_manifest(manifest);
  if (again.size() != size || (size && std::memcmp(again.data(), data, size) != 0)) std::abort();
  try {
    validate_manifest(manifest);
  } catch (const CoreError& e) {
    if (e.kind() != CoreError::Kind::Serialization) std::abort();
  }
  return 0;
}
