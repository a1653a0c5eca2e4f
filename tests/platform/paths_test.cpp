/*
 * Checks that full_path makes paths absolute by their text, and that profile_folder takes HOME
 * first and still finds a folder without it.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace qz::platform {
namespace {

namespace fs = std::filesystem;

TEST(FullPath, ResolvesRelativeAndDotSegmentsWithoutFollowingLinks) {
  fs::path dir = fs::temp_directory_path() / ("qz-paths-" + std::to_string(::getpid()));
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  // The current folder belongs to the whole process, so it is put back before the temporary one is
  // removed.
  auto old = fs::current_path();
  fs::current_path(dir);
  EXPECT_EQ(full_path("home"), dir / "home");
  EXPECT_EQ(full_path("./a/../b/"), dir / "b");
  EXPECT_EQ(full_path("link/.."), dir);
  // The link stays in the result; following it would give real/x.
  EXPECT_EQ(full_path(dir / "link" / "x"), dir / "link" / "x");
  EXPECT_EQ(full_path("/"), fs::path("/"));
  fs::current_path(old);
  fs::remove_all(dir);
}

TEST(ProfileFolder, ComesFromHome) {
  const char* saved = std::getenv("HOME");
  ::setenv("HOME", "/somewhere/user", 1);
  EXPECT_EQ(profile_folder(), fs::path("/somewhere/user"));
  ::unsetenv("HOME");
  // The password database still knows the user.
  EXPECT_TRUE(profile_folder().has_value());
  if (saved) ::setenv("HOME", saved, 1);
}

}  // namespace
}  // namespace qz::platform
