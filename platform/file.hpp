// Files as the store and the configuration writer use them: exclusive creation,
// positional writes, flushing to disk, replacing moves, the read-only attribute and
// read-only memory maps. Every failure throws IoError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::platform {

// Which file a path named when it was looked at: two paths with equal ids name one file.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Creates a new file for reading and writing; fails with the already-exists kind when
  // the name is taken. `owner_only` makes it readable and writable by its owner alone.
  static File create_new(const std::filesystem::path& path, bool owner_only = false);
  // Opens an existing file for reading.
  static File open_read(const std::filesystem::path& path);
  // Opens an existing regular file for reading, following links, without blocking and
  // without reading from it: a folder fails as reading it would ("Is a directory"),
  // anything else (a FIFO, a device) with "not a regular file (a {type})".
  static File open_regular(const std::filesystem::path& path);
  // Opens (creating or truncating) a file for writing.
  static File create_truncate(const std::filesystem::path& path);
  // Opens `path` for reading only when it is still the regular file `expected`: a link in
  // its last component is not followed, a FIFO or device is not waited on, and anything
  // else found there gives nothing. Other failures throw IoError.
  static std::optional<File> open_regular(const std::filesystem::path& path, FileId expected);
  // Opens an existing file for reading; nothing when no file exists at the path (a
  // missing name or a missing folder on the way). Other failures throw.
  static std::optional<File> open_read_existing(const std::filesystem::path& path);
  // Creates a new file for writing with the given permission; fails with the
  // already-exists kind when anything (also a link, dangling or not) is at the path.
  static File create_exclusive(const std::filesystem::path& path, bool executable);

  bool is_open() const noexcept { return fd_ >= 0; }
  int native_handle() const noexcept { return fd_; }

  // Writes all of `data` at the current position.
  void write_all(std::span<const std::byte> data);
  void write_all(std::string_view data);
  // Writes at `offset` without moving the position; returns the bytes written, which may
  // be fewer than asked (0 when nothing could be written).
  size_t write_at(std::span<const std::byte> data, uint64_t offset);
  // Reads up to `out.size()` bytes; 0 at the end of the file.
  size_t read_some(std::span<std::byte> out);
  // Reads until `out` is full or the file ends; returns the bytes read.
  size_t read_full(std::span<std::byte> out);
  uint64_t size() const;
  void set_size(uint64_t size);
  // Flushes the file's data and metadata to the disk.
  void flush();
  // Execute permission for everyone (rwxr-xr-x) or none (rw-r--r--).
  void set_executable(bool executable);
  void close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Moves `from` over `to`, replacing an existing target in one step.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Execute permission for everyone (rwxr-xr-x) or none (rw-r--r--) on a path.
void set_executable(const std::filesystem::path& path, bool executable);

// Gives the file `target` the second name `link`, in one step; fails with the
// already-exists kind when `link` is taken. Both names then lead to the same file.
void hard_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Deletes a file (not a folder).
void remove_file(const std::filesystem::path& path);

// A file's whole attribute set as the file system keeps it (its permission bits here,
// the read-only state among them).
struct FileAttributes {
  uint32_t mode = 0;
  bool operator==(const FileAttributes&) const = default;
};
FileAttributes file_attributes(const std::filesystem::path& path);
void set_file_attributes(File& file, FileAttributes attributes);

// Sets or clears the read-only attribute (the write bits here).
void set_readonly(const std::filesystem::path& path, bool readonly);
bool is_readonly(const std::filesystem::path& path);

// Fills `out` from the operating system's random source.
void os_random(std::span<std::byte> out);

// A whole file mapped read-only into memory; an empty file maps to an empty span.
class MappedFile {
 public:
  MappedFile() = default;
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }

 private:
  const std::byte* data_ = nullptr;
  size_t size_ = 0;
};

// Folder and metadata helpers of the chunk store.

// True when the path's metadata can be read (following links).
bool metadata_readable(const std::filesystem::path& path) noexcept;
// True when the path itself (not following links) is a symbolic link.
bool is_symlink(const std::filesystem::path& path) noexcept;
// Creates the folder and all missing parents; existing folders are fine.
void create_folders(const std::filesystem::path& path);
// Creates the folder itself, not its parents; anything already at the path is an error
// (kind file_exists).
void create_folder(const std::filesystem::path& path);
// The folder's entries (without "." and "..") in the order the system lists them.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& path);
// The whole content of a file.
std::vector<std::byte> read_file(const std::filesystem::path& path);
// Deletes a file; failures are ignored.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

// Removes `path` with everything under it, never following a symbolic link: a link,
// inside the tree or as `path` itself, is removed as a link and what it points to stays.
// Folders whose write bits were taken away are given them back first. Goes on past
// entries it cannot remove and then throws the first error (IoError at that entry's
// path); a missing `path` is no error.
void remove_tree(const std::filesystem::path& path);

}  // namespace qz::platform
