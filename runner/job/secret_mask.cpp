#include "runner/job/secret_mask.hpp"

namespace qz {

namespace {

std::string replace_all(std::string_view text, std::string_view value) {
  std::string out;
  if (value.empty()) {
    out.reserve(text.size() * 4 + kSecretMask.size());
    for (char c : text) {
      out += kSecretMask;
      out += c;
    }
    out += kSecretMask;
    return out;
  }
  size_t from = 0;
  for (;;) {
    size_t at = text.find(value, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out += kSecretMask;
    from = at + value.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string mask_secret_values(std::string_view text,
                               const std::unordered_map<std::string, std::string>& secrets) {
  std::string current(text);
  for (const auto& [name, value] : secrets) current = replace_all(current, value);
  return current;
}

}  // namespace qz
