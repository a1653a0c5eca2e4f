/*
 * Keeps reads of workspace files within a canonical root. A path is resolved before it is compared
 * with the root, so links cannot hide where it leads, and the later open is given the identity
 * recorded by the walk, because the file may be replaced in between.
 */
#include "runner/job/contained_file.hpp"

#include <span>

#include "common/error.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace qz {

bool lies_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::filesystem::path resolve_inside(const std::filesystem::path& canonical_root,
                                     const std::filesystem::path& path,
                                     std::string_view outside_message) {
  std::filesystem::path canonical = platform::canonical_path(path);
  if (!lies_inside(canonical_root, canonical)) throw Error(std::string(outside_message));
  return canonical;
}

std::string read_contained_file(const std::filesystem::path& canonical_path,
                                const WorkspaceFile& file, std::string_view outside_message) {
  auto opened = platform::File::open_regular(canonical_path, file.id);
  if (!opened) throw Error(std::string(outside_message));
  std::string out(size_t(file.size), '\0');
  size_t filled = 0;
  try {
    // A single read may deliver less than was asked for, so the loop requests the remainder, never
    // past the listed size.
    while (filled < out.size()) {
      size_t n = opened->read_some(std::as_writable_bytes(std::span(out).subspan(filled)));
      if (n == 0) break;  // the file shrank since the walk
      filled += n;
    }
  } catch (const IoError& e) {
    throw e.at_path(canonical_path);
  }
  // Drops the zero filler after a short read: 6 bytes from a file listed with 10 give a 6-byte
  // string.
  out.resize(filled);
  return out;
}

}  // namespace qz
