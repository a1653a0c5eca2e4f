/*
 * Checks atomic_write by what is left on disk after it returns or throws. The helpers read back
 * the bytes, the names in the folder and the mode bits, so a case can compare the target itself
 * and also catch a temporary file left beside it. The success cases cover new, replaced, empty and
 * relative targets. The failure cases expect an IoError, then check that the old contents are
 * still there.
 */
#include "store/atomic_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os_error.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/unprivileged.hpp"

namespace qz::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory_iterator gives no fixed order. Names that start with a dot are listed
// too, so a leftover ".tmp" file makes the comparison fail.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type bits and keeps the permission bits. If stat fails, the zeroed
// struct gives mode 0 and the test is marked failed.
mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, CreatesAndReplacesWithOwnerOnlyFile) {
  test::TempDir dir;
  fs::path target = dir / "runner.toml";
  atomic_write(target, std::string_view("first\n"));
  EXPECT_EQ(read_file(target), "first\n");
  EXPECT_EQ(file_mode(target), 0600);

  // An existing, world-readable target is replaced by an owner-only file.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // The explicit length keeps the NUL: the four bytes are 'a', 0, 'b' and 0xFF. Without it the
  // string would end after 'a'.
  std::string binary("a\0b\xFF", 4);
  atomic_write(target, binary);
  EXPECT_EQ(read_file(target), binary);
  EXPECT_EQ(file_mode(target), 0600);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"runner.toml"});
}

TEST(AtomicWrite, EmptyDataLeavesAnEmptyFile) {
  test::TempDir dir;
  std::ofstream(dir / "t") << "old contents";
  atomic_write(dir / "t", std::span<const std::byte>());
  EXPECT_TRUE(fs::exists(dir / "t"));
  EXPECT_EQ(fs::file_size(dir / "t"), 0u);
}

TEST(AtomicWrite, RelativePathIsWrittenInTheCurrentFolder) {
  test::TempDir dir;
  fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it is restored on both the normal and the
  // throwing path, before later cases run.
  fs::current_path(dir.path());
  try {
    atomic_write("plain.txt", std::string_view("x"));
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  fs::current_path(before);
  EXPECT_EQ(read_file(dir / "plain.txt"), "x");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"plain.txt"});
}

TEST(AtomicWrite, MissingFolderFailsWithTheTemporaryPathAndLeavesNothing) {
  test::TempDir dir;
  fs::path missing = dir / "missing";
  try {
    atomic_write(missing / "runner.toml", std::string_view("data"));
    FAIL() << "write into a missing folder succeeded";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), std::errc::no_such_file_or_directory);
    EXPECT_THAT(e.message(), StartsWith("No such file or directory (os error 2) at path \""));
    EXPECT_THAT(e.message(), HasSubstr((missing / ".tmp").string()));
    // ".tmp" plus six letters or digits, then the closing quote.
    std::string tail = e.message().substr(e.message().rfind("/.tmp") + 5);
    // Seven is six random characters plus the quote. The search takes the last "/.tmp", and the 5
    // skips those five characters.
    ASSERT_EQ(tail.size(), 7u) << e.message();
    for (char c : tail.substr(0, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    EXPECT_EQ(tail.back(), '"');
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(folder_names(dir.path()).empty());
}

TEST(AtomicWrite, FailedMoveLeavesTheTargetAndNoTemporaryFile) {
  test::TempDir dir;
  // A folder that is not empty cannot be replaced by a file.
  fs::create_directory(dir / "target");
  std::ofstream(dir / "target" / "inside") << "kept";
  EXPECT_THROW(atomic_write(dir / "target", std::string_view("new")), IoError);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(read_file(dir / "target" / "inside"), "kept");
}

TEST(AtomicWrite, UnwritableFolderFailsWithThePathAndKeepsTheTarget) {
  // The owner's write bit does not bind root: as root the case runs as "nobody".
  if (qz::test::rerun_unprivileged()) return;
  test::TempDir dir;
  std::ofstream(dir / "t") << "old";
  // Entries can be looked up but not created. The file "t" itself stays writable, so writing it in
  // place would not give the expected error.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  try {
    atomic_write(dir / "t", std::string_view("new"));
    // ADD_FAILURE does not return, so the permissions are still restored below.
    ADD_FAILURE() << "write into a read-only folder succeeded";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), std::errc::permission_denied);
    EXPECT_THAT(e.message(), HasSubstr(" at path \"" + (dir / ".tmp").string()));
  }
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(read_file(dir / "t"), "old");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"t"});
}

}  // namespace
}  // namespace qz::store
