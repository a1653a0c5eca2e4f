/*
 * Checks that safe_join appends a relative path to a base folder unchanged, or throws "Unsafe
 * path" for one that is empty, absolute, malformed, reserved or too long.
 */
#include "runner/job/safe_join.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"

namespace qz {
namespace {

// Gives exactly the asked length: 4096 is 511 pieces plus 8 letters, 4097 is 512 pieces plus 1.
std::string long_path(size_t bytes) {
  // Pieces of "aaaaaaa/" (8 bytes) ending in letters so that no piece is empty.
  std::string path;
  while (path.size() + 8 < bytes) path += "aaaaaaa/";
  path.append(bytes - path.size(), 'b');
  return path;
}

TEST(SafeJoin, KeepsSafePathsAndTheirSeparators) {
  EXPECT_EQ(safe_join("/w", "a/b"), std::filesystem::path("/w/a/b"));
  EXPECT_EQ(safe_join("/w", "src/.gitignore"), std::filesystem::path("/w/src/.gitignore"));
  // The limit covers the relative path alone; "/w/" adds 3 more bytes.
  EXPECT_EQ(safe_join("/w", long_path(4096)).string().size(), 3 + 4096u);
}

TEST(SafeJoin, RefusesUnsafePaths) {
  for (const std::string bad :
       {std::string(), std::string("/a"), std::string("a/"), std::string("a//b"),
        std::string("a\\b"), std::string("../a"), std::string("./a"), std::string("C:/x"),
        std::string(".git/config"), std::string("a/NUL"), long_path(4097)}) {
    try {
      safe_join("/w", bad);
      ADD_FAILURE() << "accepted '" << bad.substr(0, 40) << "'";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Unsafe path") << bad.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace qz
