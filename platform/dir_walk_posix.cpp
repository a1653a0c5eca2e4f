/*
 * Walks a folder tree with an explicit stack instead of recursion. Each level holds a folder's
 * complete listing and the index of its next entry, so a folder is closed before its files are
 * visited or its subfolders opened, and depth costs memory rather than open descriptors.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/dir_walk.hpp"
#include "platform/os_error.hpp"

namespace qz::platform {

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not tell
};

Error walk_error(const fs::path& path, int os_code) {
  return Error(
      fmt::format("IO error for operation on {}: {}", path.string(), IoError(os_code).message()));
}

// The folder's entries in listing order. The folder is opened without following a link,
// except for the root, which the caller names on purpose.
std::vector<Entry> read_folder(const fs::path& path, bool is_root) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw walk_error(path, errno);
  // On success the stream owns fd and closedir releases it; on failure fd must still be closed
  // here, with the error code saved first because close can change errno.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    throw walk_error(path, err);
  }
  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) throw walk_error(path, err);
  return entries;
}

struct Level {
  fs::path relative;
  std::vector<Entry> entries;
  size_t next = 0;
};

}  // namespace

void walk_files(const fs::path& root, const std::function<void(const WalkedFile&)>& visit) {
  std::vector<Level> stack;
  stack.push_back({fs::path(), read_folder(root, true)});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before any descent, so the walk continues with the next entry once the
    // subfolder's level is popped.
    const Entry& entry = level.entries[level.next++];
    if (entry.type != DT_UNKNOWN && entry.type != DT_REG && entry.type != DT_DIR) continue;
    fs::path relative = level.relative / entry.name;
    fs::path path = root / relative;
    struct stat st {};
    bool is_dir = entry.type == DT_DIR;
    // Regular files need lstat for size and id, unknown types for the type itself; a file that
    // became a link since the listing is skipped here.
    if (!is_dir) {
      if (::lstat(path.c_str(), &st) != 0) throw walk_error(path, errno);
      is_dir = S_ISDIR(st.st_mode);
      if (!is_dir && !S_ISREG(st.st_mode)) continue;
    }
    if (is_dir) {
      std::vector<Entry> entries = read_folder(path, false);
      stack.push_back({std::move(relative), std::move(entries)});  // `level` dangles now
      continue;
    }
    visit(WalkedFile{std::move(path), std::move(relative), uint64_t(st.st_size),
                     FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}});
  }
}

}  // namespace qz::platform
