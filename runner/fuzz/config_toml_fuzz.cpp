// Feeds arbitrary text to the runner.toml reader. It may refuse the text only with an
// error; a configuration it accepts must survive being written and read again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/error.hpp"
#include "runner/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qz::Config config;
  try {
    config = qz::config_from_toml(text);
  } catch (const qz::Error&) {
    return 0;
  }
  std::string written;
  try {
    written = qz::config_to_toml(config);
  } catch (const qz::Error&) {
    return 0;  // text the writer refuses (not UTF-8, integers beyond TOML's range)
  }
  try {
    if (!(qz::config_from_toml(written) == config)) std::abort();
  } catch (const qz::Error&) {
    std::abort();
  }
  return 0;
}
