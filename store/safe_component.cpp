/*
 * Decides whether a single name may become a file or folder name. Cheap checks on length, ending
 * and the two repository folder names run first, then each character is decoded and tested, and
 * last the stem is compared with the reserved device names. Any failed check refuses the name;
 * nothing is rewritten. Letter case is folded for ASCII alone, which covers all the names
 * compared.
 */
#include "store/safe_component.hpp"

#include <array>
#include <string>

#include "common/utf8.hpp"

namespace qz::store {

namespace {

constexpr std::array<std::string_view, 24> kReservedStems = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",   "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$",
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// `lower` must already be in lower case, as only `name` is folded.
bool equals_folded_lower(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(name[i]) != lower[i]) return false;
  }
  return true;
}

bool is_forbidden_char(char32_t c) {
  switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

}  // namespace

bool is_safe_component(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  // back() needs the non-empty name ensured above.
  if (name.back() == ' ' || name.back() == '.') return false;
  if (equals_folded_lower(name, ".git") || equals_folded_lower(name, ".qz")) return false;

  size_t pos = 0;
  while (pos < name.size()) {
    auto c = next_scalar(name, pos);
    if (!c || is_forbidden_char(*c)) return false;
  }

  // Without a full stop, find returns npos and the whole name is the stem. "nul.tar.gz" gives
  // "NUL" and is refused; ".env" gives an empty stem, which matches nothing.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = ascii_upper(c);
  for (auto reserved : kReservedStems) {
    if (stem == reserved) return false;
  }
  return true;
}

}  // namespace qz::store
