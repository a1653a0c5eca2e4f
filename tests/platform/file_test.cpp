/*
 * Runs the file helpers on real files in a temporary folder and checks the results through the
 * standard library and stat. Failures are expected as IoError, and where the cause matters its
 * kind is compared.
 */
#include "platform/file.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/os_error.hpp"
#include "tests/support/run_process.hpp"

namespace qz::platform {
namespace {

TEST(File, CreateNewIsExclusiveAndOwnerOnlyWhenAsked) {
  test::TempDir dir;
  File f = File::create_new(dir / "a", true);
  f.write_all(std::string_view("hello"));
  f.flush();
  EXPECT_EQ(f.size(), 5u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  try {
    File::create_new(dir / "a");
    FAIL() << "second create succeeded";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), std::errc::file_exists);
  }
}

TEST(File, CreateFolderMakesOnlyTheFolderItself) {
  test::TempDir dir;
  create_folder(dir / "profile");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "profile"));
  std::ofstream(dir / "file") << "x";
  // An existing folder is refused just like a file of that name, and a missing parent is reported,
  // not created.
  const std::pair<std::filesystem::path, std::errc> refused[] = {
      {dir / "profile", std::errc::file_exists},
      {dir / "file", std::errc::file_exists},
      {dir / "missing" / "profile", std::errc::no_such_file_or_directory},
  };
  for (const auto& [path, kind] : refused) {
    try {
      create_folder(path);
      ADD_FAILURE() << "created " << path;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), kind) << path;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(File, PositionalWritesAndReplacingMove) {
  test::TempDir dir;
  {
    // The inner block closes the file before it is moved over the target.
    File f = File::create_new(dir / "t");
    f.set_size(6);
    std::string_view tail = "def", head = "abc";
    // The tail is written first: "abcdef" comes out only if each write goes to its own offset,
    // where plain appending would give "defabc".
    EXPECT_EQ(f.write_at(std::as_bytes(std::span(tail.data(), 3)), 3), 3u);
    EXPECT_EQ(f.write_at(std::as_bytes(std::span(head.data(), 3)), 0), 3u);
  }
  // The target already exists, so the move must replace it, and the source name must be gone
  // afterwards.
  std::ofstream(dir / "target") << "old";
  replace_file(dir / "t", dir / "target");
  std::ifstream in(dir / "target");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "abcdef");
  EXPECT_FALSE(std::filesystem::exists(dir / "t"));
  MappedFile map(dir / "target");
  EXPECT_EQ(map.bytes().size(), 6u);
  EXPECT_EQ(char(map.bytes()[5]), 'f');
}

TEST(File, ReadOnlyAttribute) {
  test::TempDir dir;
  std::ofstream(dir / "r") << "x";
  set_readonly(dir / "r", true);
  EXPECT_TRUE(is_readonly(dir / "r"));
  set_readonly(dir / "r", false);
  EXPECT_FALSE(is_readonly(dir / "r"));
  EXPECT_THROW(set_readonly(dir / "missing", true), IoError);
}

}  // namespace
}  // namespace qz::platform
