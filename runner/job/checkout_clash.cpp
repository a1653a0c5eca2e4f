#include "runner/job/checkout_clash.hpp"

#include <string_view>
#include <unordered_map>

namespace qz {

namespace {

enum class Use { File, Folder };

std::string_view parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return path.substr(0, slash);
}

}  // namespace

size_t first_clash(std::span<const std::filesystem::path* const> targets) {
  std::unordered_map<std::string_view, Use> used;
  used.reserve(targets.size() * 2);
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string_view path = targets[i]->native();
    if (used.contains(path)) return i;  // the same file again, or an earlier file's folder
    // Mark the folders above it. Once a folder is found marked, so are all above it.
    for (std::string_view up = parent_of(path); !up.empty(); up = parent_of(up)) {
      auto [it, added] = used.try_emplace(up, Use::Folder);
      if (!added) {
        if (it->second == Use::File) return i;  // below an earlier file
        break;
      }
    }
    used.emplace(path, Use::File);
  }
  return targets.size();
}

}  // namespace qz
