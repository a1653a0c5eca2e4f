/*
 * Swaps the runner's executable for a file with a given digest. The new bytes are checked and
 * staged in the executable's folder; then the old executable gets its backup name, and a final
 * replace puts the staged file in its place. The main steps go through UpdateFiles, so a single
 * one can be made to fail, while the removal of temporary files calls the platform directly.
 */
#include "runner/service/self_update.hpp"

#include "common/error.hpp"
#include "platform/os_error.hpp"
#include "platform/own_process.hpp"
#include "platform/unique_name.hpp"
#include "runner/commands.hpp"
#include "store/blake3_tree.hpp"
#include "store/object_id.hpp"

namespace qz {

namespace fs = std::filesystem;

std::vector<std::byte> UpdateFiles::read_file(const fs::path& path) {
  return platform::read_file(path);
}
fs::path UpdateFiles::executable_path() { return platform::executable_path(); }
platform::File UpdateFiles::create_new(const fs::path& path) {
  return platform::File::create_new(path);
}
void UpdateFiles::write_all(platform::File& file, std::span<const std::byte> data) {
  file.write_all(data);
}
platform::FileAttributes UpdateFiles::file_attributes(const fs::path& path) {
  return platform::file_attributes(path);
}
void UpdateFiles::set_file_attributes(platform::File& file, platform::FileAttributes attributes) {
  platform::set_file_attributes(file, attributes);
}
void UpdateFiles::flush(platform::File& file) { file.flush(); }
void UpdateFiles::hard_link(const fs::path& target, const fs::path& link) {
  platform::hard_link(target, link);
}
void UpdateFiles::replace_file(const fs::path& from, const fs::path& to) {
  platform::replace_file(from, to);
}
void UpdateFiles::remove_file(const fs::path& path) { platform::remove_file(path); }

fs::path backup_path(const fs::path& executable) {
  fs::path backup = executable;
  // "runner.exe" becomes "runner.previous.exe": replace_extension adds the dot itself, and a name
  // without an extension just gains the suffix.
  backup.replace_extension("previous.exe");
  return backup;
}

namespace {

std::string blake3_hex(std::span<const std::byte> data) {
  store::ObjectId id;
  id.bytes = store::blake3_tree_hash(
      {}, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return id.to_hex();
}

// The old executable under the backup name, replacing an earlier backup in one step: a
// second name is linked beside it first, then moved over the backup name.
void make_backup(UpdateFiles& files, const fs::path& executable, const fs::path& backup) {
  // A hard link cannot be made over an existing name, so linking straight to the backup name would
  // fail once an earlier backup exists.
  fs::path link = platform::create_uniquely(
      executable.parent_path(), ".tmp", [&](const fs::path& p) { files.hard_link(executable, p); });
  try {
    files.replace_file(link, backup);
  } catch (...) {
    platform::remove_file_quietly(link);
    throw;
  }
}

}  // namespace

void self_update(const fs::path& file, const std::string& blake3, UpdateFiles& files) {
  // The bytes hashed are the very ones written below; the file is not read again, so a later
  // change to it has no effect.
  std::vector<std::byte> bytes = files.read_file(file);
  // Byte for byte: no trimming and no case folding.
  if (blake3_hex(bytes) != blake3) throw Error("BLAKE3 mismatch");

  fs::path executable = files.executable_path();
  fs::path folder = executable.parent_path();
  platform::File staging;
  fs::path staging_path = platform::create_uniquely(
      folder, ".tmp", [&](const fs::path& path) { staging = files.create_new(path); });

  fs::path backup = backup_path(executable);
  try {
    files.write_all(staging, bytes);
    files.set_file_attributes(staging, files.file_attributes(executable));
    files.flush(staging);
    staging.close();
    // Last in this block because it replaces an earlier backup: a failed write or flush leaves
    // that one alone.
    make_backup(files, executable, backup);
  } catch (...) {
    // Lets go of the open file before its name is deleted, since Windows may refuse to delete a
    // file that is open.
    staging = platform::File();
    platform::remove_file_quietly(staging_path);
    throw;
  }

  try {
    files.replace_file(staging_path, executable);
  } catch (const std::exception& moved) {
    platform::remove_file_quietly(staging_path);
    // The old executable never left its path; taking the backup away again leaves the
    // folder as it would be after moving the backup back.
    files.remove_file(backup);
    throw Error("failed to persist temporary file: " + to_error(moved).message());
  }
}

void self_update(const fs::path& file, const std::string& blake3) {
  UpdateFiles files;
  self_update(file, blake3, files);
}

}  // namespace qz
