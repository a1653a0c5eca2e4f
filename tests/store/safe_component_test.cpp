/*
 * Runs is_safe_component over a table of single path names and compares each verdict with the
 * expected one. The rows come in groups, one for each rule, and most groups pair refused names
 * with near misses that must pass.
 */
#include "store/safe_component.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qz::store {
namespace {

struct Case {
  // A std::string can hold a zero byte, which one row needs; that row gives its length of 3, since
  // a bare literal would end at the zero.
  std::string name;
  bool safe;
};

// Repeats whole pieces, so a two-byte character is never split: 127 of them plus one letter make
// 255 bytes.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(IsSafeComponent, FollowsEveryRule) {
  // Device names are compared without case and only up to the first full stop: "Aux.tar.gz" is
  // refused for "Aux", while "nul x" has no stop and passes.
  const Case cases[] = {
      // length in UTF-8 bytes
      {"", false},
      {repeat("a", 255), true},
      {repeat("a", 256), false},
      {repeat("\xC3\xA9", 127) + "a", true},  // 255 bytes
      {repeat("\xC3\xA9", 128), false},       // 128 characters, 256 bytes
      // trailing space or full stop
      {".", false},
      {"..", false},
      {"name ", false},
      {"name.", false},
      {" name", true},
      {"a.b", true},
      // the two folder names of version control, in any case
      {".git", false},
      {".GIT", false},
      {".Git", false},
      {".qz", false},
      {".QZ", false},
      {".qzx", true},
      {".gitignore", true},
      {".git.x", true},
      // forbidden characters
      {"a<b", false},
      {"a>b", false},
      {"a:b", false},
      {"a\"b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      // control characters
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x1F", false},
      {"a\x7F", false},
      {"a\xC2\x85", false},  // U+0085
      {"a\xC2\x9F", false},  // U+009F
      {"a\xC2\xA0", true},   // U+00A0
      {"\xC3\xA9.txt", true},
      // reserved device stems
      {"nul", false},
      {"NUL.txt", false},
      {"nul x", true},
      {"con.txt", false},
      {"Aux.tar.gz", false},
      {"conout$.log", false},
      {"CONIN$", false},
      {"prn", false},
      {"COM1", false},
      {"com9.c", false},
      {"LPT5", false},
      {"COM0", true},
      {"LPT0", true},
      {"COM10", true},
      {"LPT10", true},
      {"console", true},
      {"con_x", true},
      {"CONOUT", true},
      // not well-formed UTF-8
      {"a\xFF", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},  // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_component(c.name), c.safe) << "name: \"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace qz::store
