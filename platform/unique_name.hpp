// Uniquely named new files and links: a prefix and 6 random characters from A-Z, a-z and
// 0-9, drawn again while the name is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/os_error.hpp"

namespace qz::platform {

inline constexpr uint32_t kMaxUniqueNameTries = 65536;

// Draws one name: `prefix` followed by 6 random letters and digits.
std::string draw_unique_name(std::string_view prefix);

// Calls `create(path)` with fresh names in `folder` until it does not fail with an IoError
// of the already-exists kind, and returns the path it succeeded with. Other errors pass
// through. After 65536 taken names it fails with "too many temporary files exist" (of the
// already-exists kind, with the folder's path).
template <typename Create>
std::filesystem::path create_uniquely(const std::filesystem::path& folder, std::string_view prefix,
                                      Create&& create) {
  for (uint32_t attempt = 0; attempt < kMaxUniqueNameTries; ++attempt) {
    std::filesystem::path path = folder / draw_unique_name(prefix);
    try {
      create(path);
      return path;
    } catch (const IoError& e) {
      if (e.kind() != std::errc::file_exists) throw;
    }
  }
  throw IoError(std::errc::file_exists, "too many temporary files exist").at_path(folder);
}

}  // namespace qz::platform
