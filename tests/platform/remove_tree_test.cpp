#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "tests/support/run_process.hpp"

namespace qz::platform {
namespace {

namespace fs = std::filesystem;

std::string content(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A tree holding links that lead out of it (to a folder and to a file), a dangling link
// and a folder without write bits: the tree goes, everything the links point to stays.
TEST(RemoveTree, RemovesTheTreeAndNeverFollowsALinkOutOfIt) {
  test::TempDir dir;
  fs::path outside = dir / "outside";
  fs::create_directories(outside / "deep");
  std::ofstream(outside / "deep" / "keep.txt") << "kept";
  std::ofstream(dir / "keep-file.txt") << "kept too";

  fs::path tree = dir / "job-abc123";
  fs::create_directories(tree / "source" / "a" / "b");
  std::ofstream(tree / "source" / "a" / "b" / "file.txt") << "x";
  fs::create_directory_symlink(outside, tree / "source" / "to-outside");
  fs::create_symlink(dir / "keep-file.txt", tree / "source" / "a" / "to-file");
  fs::create_symlink(dir / "missing", tree / "dangling");
  fs::create_directories(tree / "profile" / "locked");
  std::ofstream(tree / "profile" / "locked" / "inner") << "y";
  ::chmod((tree / "profile" / "locked").c_str(), 0500);

  remove_tree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(content(outside / "deep" / "keep.txt"), "kept");
  EXPECT_EQ(content(dir / "keep-file.txt"), "kept too");

  // A missing path is no error.
  EXPECT_NO_THROW(remove_tree(tree));
}

// The path itself a link: the link goes, the folder it points to stays whole.
TEST(RemoveTree, APathThatIsALinkLosesOnlyTheLink) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  std::ofstream(dir / "real" / "f") << "z";
  fs::create_directory_symlink(dir / "real", dir / "link");
  remove_tree(dir / "link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(content(dir / "real" / "f"), "z");

  // A plain file is removed as well.
  remove_tree(dir / "real" / "f");
  EXPECT_FALSE(fs::exists(dir / "real" / "f"));
}

}  // namespace
}  // namespace qz::platform
