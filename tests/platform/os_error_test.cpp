/*
 * Checks message, kind and code of an IoError made from a system error number, and of one made
 * from a std::errc with its own text.
 */
#include "platform/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(IoError, OsErrorsShowTheirTextAndCode) {
  IoError e(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(e.os_code(), ENOENT);
}

TEST(IoError, PathSuffixKeepsTheKind) {
  IoError e =
      IoError(std::errc::file_exists, "too many temporary files exist").at_path(R"(C:\runner\a"b)");
  // The path is quoted, with backslashes and quotes inside it escaped.
  EXPECT_EQ(e.message(), R"(too many temporary files exist at path "C:\\runner\\a\"b")");
  EXPECT_EQ(e.kind(), std::errc::file_exists);
  EXPECT_FALSE(e.os_code());
}

}  // namespace
}  // namespace qz
