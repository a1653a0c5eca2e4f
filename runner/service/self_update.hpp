// update: replaces the runner's executable with a file whose BLAKE3 digest matches the
// one given, keeping the old executable beside it as "{name}.previous.exe".
//
// At no moment is the executable's path empty: the backup is a second name (a hard link)
// of the old executable, put in place before the new file is moved over the executable's
// path in one step.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace qz {

// The file operations an update is made of, one call each. The product's are the
// platform's own; tests replace single ones with failing ones.
class UpdateFiles {
 public:
  virtual ~UpdateFiles() = default;
  virtual std::vector<std::byte> read_file(const std::filesystem::path& path);
  virtual std::filesystem::path executable_path();
  virtual platform::File create_new(const std::filesystem::path& path);
  virtual void write_all(platform::File& file, std::span<const std::byte> data);
  virtual platform::FileAttributes file_attributes(const std::filesystem::path& path);
  virtual void set_file_attributes(platform::File& file, platform::FileAttributes attributes);
  virtual void flush(platform::File& file);
  virtual void hard_link(const std::filesystem::path& target, const std::filesystem::path& link);
  virtual void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual void remove_file(const std::filesystem::path& path);
};

// The backup's path: the executable's with its extension replaced by "previous.exe".
std::filesystem::path backup_path(const std::filesystem::path& executable);

// The digest is compared byte for byte with the lower-case hexadecimal form ("BLAKE3
// mismatch" otherwise). What is left on disk:
// - success: the new file at the executable's path with the old one's attributes; the
//   old executable under the backup name (an earlier backup replaced);
// - failure before the new file is staged, or while it is staged, flushed or the
//   backup is made: nothing changed, the staging file deleted;
// - failure to move the new file in: the old executable in place, no backup, "failed to
//   persist temporary file: {}"; when even the backup cannot be removed, that error, and
//   the backup stays beside the old executable.
void self_update(const std::filesystem::path& file, const std::string& blake3, UpdateFiles& files);

}  // namespace qz
