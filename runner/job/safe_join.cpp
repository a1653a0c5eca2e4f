/*
 * Checks the relative path piece by piece and joins it to the base only once every piece has
 * passed.
 */
#include "runner/job/safe_join.hpp"

#include "common/error.hpp"
#include "store/safe_component.hpp"

namespace qz {

std::filesystem::path safe_join(const std::filesystem::path& base, std::string_view relative) {
  if (relative.size() > kMaxRelativePathBytes) throw Error("Unsafe path");
  size_t from = 0;
  for (;;) {
    size_t slash = relative.find('/', from);
    std::string_view piece = relative.substr(
        from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (!store::is_safe_component(piece)) throw Error("Unsafe path");
    // Tested after the check, so the last piece is covered too: "a/" fails on its empty end.
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return base / std::filesystem::path(std::string(relative));
}

}  // namespace qz
