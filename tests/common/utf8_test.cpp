#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qz {
namespace {

std::string lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(bytes, out);
  return out;
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, OneReplacementPerMaximalIllFormedSubsequence) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"plain ascii\r\n", "plain ascii\r\n"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF\xFE", R + R},
      // The Unicode standard's own example of the practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xE0\x80x", R + R + "x"},           // E0 needs A0..BF next: E0 alone is the subpart
      {"\xED\xA0\x80", R + R + R},          // a surrogate: ED then two stray bytes
      {"\xC0\xAF", R + R},                  // never a lead byte
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"ok\xF0\x9F\x98", "ok" + R},         // cut short at the end: one replacement
      {"\xF0\x9F\x98 ", R + " "},
      {"12345678\xC3\xA9"
       "12345678\x80",
       "12345678\xC3\xA9"
       "12345678" +
           R},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8Lossy, ValidPrefixStopsAtTheFirstFault) {
  EXPECT_EQ(valid_utf8_prefix("abcdefghij"), 10u);
  EXPECT_EQ(valid_utf8_prefix("abcdefghi\xC3"), 9u);
  EXPECT_EQ(valid_utf8_prefix("abcdefgh\xC3\xA9z"), 11u);
  EXPECT_EQ(valid_utf8_prefix("\xFF"), 0u);
}

}  // namespace
}  // namespace qz
