// Feeds arbitrary texts to parse_object_id. It may refuse a text only with InvalidHashHex
// carrying the text as given; an accepted text holds the id's 64 hex digits (either case)
// with only white space around them, and the id's own hex form reads back to the same id.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "store/core_error.hpp"
#include "store/object_id.hpp"

using namespace qz::store;

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Around the digits only well-formed UTF-8 white space may stand: no hex digit and no
// printable ASCII.
bool only_space(std::string_view text) {
  if (!qz::is_valid_utf8(text)) return false;
  for (char c : text) {
    if (is_hex(c) || (c > 0x20 && c < 0x7f)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ObjectId id;
  try {
    id = parse_object_id(text);
  } catch (const CoreError& e) {
    if (e.kind() != CoreError::Kind::InvalidHashHex || e.text() != text) std::abort();
    return 0;
  }
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  }
  std::string hex = id.to_hex();
  size_t at = lower.find(hex);
  if (at == std::string::npos) std::abort();
  if (!only_space(text.substr(0, at)) || !only_space(text.substr(at + hex.size()))) std::abort();
  if (parse_object_id(hex) != id || hex.substr(0, 12) != id.short_hex()) std::abort();
  return 0;
}
