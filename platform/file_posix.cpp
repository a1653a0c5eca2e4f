/*
 * Wraps Linux file calls: File owns one descriptor, MappedFile one read-only mapping, and free
 * functions work by path. The opening functions put the raw descriptor into a File at once, so a
 * later check that throws still closes it. A failed call becomes an IoError built from errno, so
 * it must be made before clean-up that could change errno. Deleting a tree works differently:
 * remove_entry and remove_entries call each other, note the first error and go on, and remove_tree
 * throws it at the end.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/file.hpp"
#include "platform/os_error.hpp"

namespace qz::platform {

namespace fs = std::filesystem;

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {
int open_or_throw(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw last_os_error();
  return fd;
}
}  // namespace

// O_EXCL makes this fail with EEXIST when the name is taken, even by a dangling link. Without
// owner_only the umask applies: 022 turns 0666 into 0644.
File File::create_new(const fs::path& path, bool owner_only) {
  int fd = open_or_throw(path, O_RDWR | O_CREAT | O_EXCL, owner_only ? 0600 : 0666);
  if (owner_only) ::fchmod(fd, 0600);  // not widened by the umask, but be exact
  return File(fd);
}

File File::open_read(const fs::path& path) { return File(open_or_throw(path, O_RDONLY, 0)); }

// Returns nothing when the path now leads to something other than the expected regular file; a
// path that has vanished throws instead. Device and inode are compared on the open descriptor, so
// a swap after the open cannot change the answer.
std::optional<File> File::open_regular(const fs::path& path, FileId expected) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return std::nullopt;  // the last component is a link now
    throw last_os_error().at_path(path);
  }
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw last_os_error().at_path(path);
  if (!S_ISREG(st.st_mode) || FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)} != expected) {
    return std::nullopt;
  }
  return file;
}

File File::open_regular(const fs::path& path) {
  // Without O_NONBLOCK opening a FIFO would wait for a writer.
  File file(open_or_throw(path, O_RDONLY | O_NONBLOCK, 0));
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) throw last_os_error();
  if (S_ISDIR(st.st_mode)) throw IoError(EISDIR);  // as reading a folder would fail
  if (!S_ISREG(st.st_mode)) {
    const char* type = S_ISFIFO(st.st_mode)   ? "FIFO"
                       : S_ISCHR(st.st_mode)  ? "character device"
                       : S_ISBLK(st.st_mode)  ? "block device"
                       : S_ISSOCK(st.st_mode) ? "socket"
                                              : "special file";
    throw IoError(std::errc::invalid_argument, std::string("not a regular file (a ") + type + ")");
  }
  // Only the open needed the flag; clearing it gives callers an ordinary blocking descriptor.
  int flags = ::fcntl(file.fd_, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) throw last_os_error();
  return file;
}

File File::create_truncate(const fs::path& path) {
  return File(open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
}

std::optional<File> File::open_read_existing(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return File(fd);
  // ENOTDIR means a parent in the path is not a folder, so the file cannot exist either. Other
  // failures, such as EACCES, still throw.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw last_os_error();
}

namespace {

constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kPlainMode = 0644;

// The process's file mode creation mask, read without changing it (umask(2) would set it
// for every thread for a moment). Unknown gives a mask that forces an explicit chmod.
mode_t current_umask() {
  // Read once per process, so a umask changed later is not noticed. When the file or its Umask
  // line is missing, 0777 overlaps both modes in create_exclusive and so triggers the chmod.
  static const mode_t mask = [] {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return mode_t(0777);
    char line[256];
    mode_t found = 0777;
    while (std::fgets(line, sizeof line, status)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        found = mode_t(value);
        break;
      }
    }
    std::fclose(status);
    return found;
  }();
  return mask;
}

}  // namespace

// The mode becomes 0755 or 0644 whatever the umask. With mask 022, 0755 & 022 is 0 and the open
// alone is enough; with 077 it is 055, so set_executable puts the lost bits back.
File File::create_exclusive(const fs::path& path, bool executable) {
  mode_t mode = executable ? kExecutableMode : kPlainMode;
  File file(open_or_throw(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  // Only a mask that takes away some of these bits needs the extra call.
  if ((current_umask() & mode) != 0) file.set_executable(executable);
  return file;
}

void File::write_all(std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    // A zero return for a non-empty buffer would otherwise make this loop forever.
    if (n == 0) throw IoError(std::errc::io_error, "failed to write whole buffer");
    data = data.subspan(size_t(n));
  }
}

void File::write_all(std::string_view data) {
  write_all(std::as_bytes(std::span(data.data(), data.size())));
}

// May write less than asked and returns how much, so the caller must go on from offset plus that
// count. The file position does not move.
size_t File::write_at(std::span<const std::byte> data, uint64_t offset) {
  while (true) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), off_t(offset));
    if (n >= 0) return size_t(n);
    if (errno != EINTR) throw last_os_error();
  }
}

// Returns 0 at the end of the file, but also for an empty span, so a caller that loops must pass
// room.
size_t File::read_some(std::span<std::byte> out) {
  while (true) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) throw last_os_error();
  }
}

size_t File::read_full(std::span<std::byte> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    size_t n = read_some(out.subspan(filled));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

uint64_t File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw last_os_error();
  return uint64_t(st.st_size);
}

void File::set_size(uint64_t size) {
  if (::ftruncate(fd_, off_t(size)) != 0) throw last_os_error();
}

void File::flush() {
  if (::fsync(fd_) != 0) throw last_os_error();
}

void File::set_executable(bool executable) {
  if (::fchmod(fd_, executable ? kExecutableMode : kPlainMode) != 0) throw last_os_error();
}

void File::close() {
  if (fd_ < 0) return;
  // Cleared before the call so that the destructor cannot close the number again after a throw,
  // when another file may already have it. Linux frees the descriptor even on EINTR, so that
  // counts as closed and is not retried.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) throw last_os_error();
}

// The name switches atomically: whoever opens `to` gets the old file or the new one. Both paths
// must be on one filesystem, or this fails with EXDEV.
void replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw last_os_error();
}

void set_executable(const fs::path& path, bool executable) {
  if (::chmod(path.c_str(), executable ? kExecutableMode : kPlainMode) != 0) throw last_os_error();
}

void hard_link(const fs::path& target, const fs::path& link) {
  if (::link(target.c_str(), link.c_str()) != 0) throw last_os_error();
}

void remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) throw last_os_error();
}

FileAttributes file_attributes(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw last_os_error();
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
  return FileAttributes{uint32_t(st.st_mode & 07777)};
}

void set_file_attributes(File& file, FileAttributes attributes) {
  if (::fchmod(file.native_handle(), mode_t(attributes.mode & 07777)) != 0) throw last_os_error();
}

void set_readonly(const fs::path& path, bool readonly) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw last_os_error();
  mode_t mode = st.st_mode & 07777;
  // Not a round trip: 0664 turns into 0444, and making that writable again gives 0644, since only
  // the owner's bit returns.
  mode = readonly ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) throw last_os_error();
}

bool is_readonly(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw last_os_error();
  return (st.st_mode & 0222) == 0;
}

void os_random(std::span<std::byte> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    out = out.subspan(size_t(n));
  }
}

MappedFile::MappedFile(const fs::path& path) {
  File file = File::open_read(path);
  uint64_t size = file.size();
  // mmap refuses a length of zero, so an empty file stays unmapped and the destructor has nothing
  // to unmap.
  if (size == 0) return;
  void* p = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, file.native_handle(), 0);
  if (p == MAP_FAILED) throw last_os_error();
  data_ = static_cast<const std::byte*>(p);
  size_ = size_t(size);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace qz::platform

namespace qz::platform {

bool metadata_readable(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_symlink(const fs::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw IoError(ec);
}

void create_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) throw last_os_error();
}

std::vector<fs::path> list_folder(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw last_os_error();
  std::vector<fs::path> out;
  while (true) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.push_back(path / name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) throw IoError(err);
  return out;
}

std::vector<std::byte> read_file(const fs::path& path) {
  File file = File::open_read(path);
  std::vector<std::byte> out(size_t(file.size()));
  size_t filled = 0;
  while (true) {
    // A read into an empty span returns 0 and would look like the end, so there must be room each
    // time. A 10-byte file fills 10, grows to 4106, reads 0 and is cut back to 10.
    if (filled == out.size()) out.resize(out.size() + 4096);  // the file may have grown
    size_t n = file.read_some(std::span(out).subspan(filled));
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  return out;
}

void remove_file_quietly(const fs::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace qz::platform

namespace qz::platform {

namespace {

// Removes the entry `name` of the open folder `parent` (AT_FDCWD for a path of its own),
// shown as `path` in errors. Keeps the first error in `first` and goes on.
void remove_entry(int parent, const char* name, const fs::path& path,
                  std::optional<IoError>& first);

// Removes every entry of the folder open as `fd` (taking ownership of `fd`).
void remove_entries(int fd, const fs::path& path, std::optional<IoError>& first) {
  struct stat st {};
  // Removing entries needs write and search permission on the folder: 0555 becomes 0755 here. If
  // the change fails, the deletions below report their own errors.
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
    ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Noted before close, which could change errno. Once fdopendir has succeeded, closedir closes
    // the descriptor instead.
    if (!first) first = last_os_error().at_path(path);
    ::close(fd);
    return;
  }
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0 && !first) first = last_os_error().at_path(path);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Going through the open folder's descriptor keeps the deletion in this folder even if its
    // path is renamed meanwhile; the joined path is for error texts.
    remove_entry(::dirfd(dir), entry->d_name, path / name, first);
  }
  ::closedir(dir);
}

void remove_entry(int parent, const char* name, const fs::path& path,
                  std::optional<IoError>& first) {
  // Files and links (whatever they point to) go at once; only a real folder is entered.
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  // Linux answers EISDIR for a folder and POSIX allows EPERM, so these two go on to the folder
  // attempt.
  if (errno != EISDIR && errno != EPERM) {
    if (!first) first = last_os_error().at_path(path);
    return;
  }
  // If a link has taken the folder's place since, O_NOFOLLOW makes the open fail instead of
  // entering the link's target.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && !first) first = last_os_error().at_path(path);
    return;
  }
  remove_entries(fd, path, first);
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = last_os_error().at_path(path);
  }
}

}  // namespace

// A missing path counts as removed, since ENOENT is not recorded.
void remove_tree(const fs::path& path) {
  std::optional<IoError> first;
  remove_entry(AT_FDCWD, path.c_str(), path, first);
  if (first) throw *first;
}

}  // namespace qz::platform
