#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace qz::platform {

std::optional<std::filesystem::path> profile_folder() {
  if (auto home = env_var("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path full_path(const std::filesystem::path& path) {
  std::filesystem::path absolute = path;
  if (path.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) throw IoError(ec);
    absolute = cwd / path;
  }
  // Lexical only: links stay as they are. A trailing separator is dropped, as the
  // system's own full-path resolution keeps none for a folder that was named without.
  auto normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

std::filesystem::path canonical_path(const std::filesystem::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) throw last_os_error().at_path(path);
  return std::filesystem::path(buffer);
}

}  // namespace qz::platform
