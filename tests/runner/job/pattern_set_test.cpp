#include "runner/job/pattern_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.hpp"

namespace qz {
namespace {

std::string error_of(const std::vector<std::string>& patterns) {
  try {
    build_pattern_set(patterns);
  } catch (const Error& e) {
    return e.message();
  }
  return "(built)";
}

struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
};

TEST(PatternSet, DialectTable) {
  const MatchCase cases[] = {
      // An extension matches at the root and in any folder below it; case counts.
      {"*.xml", "a.xml", true},
      {"*.xml", "d/e/a.xml", true},
      {"*.xml", "a.XML", false},
      {"*.xml", "a.xml.bak", false},
      // A folder, "/", "*" and an extension also matches in that folder's subfolders.
      {"reports/*.xml", "reports/a.xml", true},
      {"reports/*.xml", "reports/sub/deep/a.xml", true},
      {"reports/*.xml", "x/reports/a.xml", false},
      {"Reports/*.xml", "reports/a.xml", false},
      // "**/" at the start: zero or more leading folders.
      {"**/junit.xml", "junit.xml", true},
      {"**/junit.xml", "a/b/junit.xml", true},
      {"**/junit.xml", "xjunit.xml", false},
      // "/**" at the end: everything below the folder, not the folder's own name.
      {"out/**", "out/a", true},
      {"out/**", "out/a/b", true},
      {"out/**", "out", false},
      {"out/**", "outer/a", false},
      // "/**/" in the middle: zero or more folders.
      {"a/**/b.txt", "a/b.txt", true},
      {"a/**/b.txt", "a/x/y/b.txt", true},
      {"a/**/b.txt", "ab.txt", false},
      {"a/**/b.txt", "a/xb.txt", false},
      // "**" alone matches every path; "**" inside a component is a plain "*".
      {"**", "a", true},
      {"**", "a/b/c.d", true},
      {"x**.log", "x/y.log", true},
      // "*" and "?" cross "/"; "?" is one byte, so a two-byte character needs two.
      {"a*b", "a/x/b", true},
      {"a?b", "a/b", true},
      {"?.txt", "\xC3\xA9.txt", false},
      {"??.txt", "\xC3\xA9.txt", true},
      // Classes: ranges, "!" negation, "]" first, "-" at an end, one whole character.
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[]]x", "]x", true},
      {"[!]]x", "]x", false},
      {"[!]]x", "ax", true},
      {"[a-]", "-", true},
      {"[^a]", "^", true},  // only "!" negates
      {"[\xC3\xA9]x", "\xC3\xA9x", true},
      {"[\xC3\xA0-\xC3\xBC]", "\xC3\xA9", true},
      {"[!a]x", "\xE2\x82\xACx", true},
      {"[!a]x", "\xC3x", false},  // half a character is not a character
      {"a[/]b", "a/b", true},
      // Braces: alternatives, empty choices dropped, nesting.
      {"{a,b}.txt", "b.txt", true},
      {"{a,b}.txt", "c.txt", false},
      {"*{,.txt}", "notes.txt", true},
      {"*{,.txt}", "notes", false},
      {"{x,{y,z}}", "z", true},
      {"{}a", "a", true},
      {"{a/,}b", "a/b", true},
      {"{a/,}b", "b", false},                  // the empty choice is dropped, not an empty match
      {"{**/,}junit.xml", "junit.xml", true},  // "**/" itself may match no folder
      // A group that starts a component starts one in each of its alternatives.
      {"x/{**/a,b}", "x/a", true},
      {"x/{**/a,b}", "x/y/z/a", true},
      {"x{**/a,b}", "x/a", true},
      {"x{**/a,b}", "xa", false},
      // No escapes: "\" is the separator; regex characters are plain.
      {"dir\\*.log", "dir/a.log", true},
      {"a,b", "a,b", true},
      {"a+b.(c)|d", "a+b.(c)|d", true},
      {"a.b", "axb", false},
      {"a$", "a$", true},
      // The whole candidate must match.
      {"a", "ab", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    PatternSet set = build_pattern_set({c.pattern});
    EXPECT_EQ(set.matches(c.path), c.matches) << "'" << c.pattern << "' on '" << c.path << "'";
  }
}

TEST(PatternSet, SetMatchesWhenAnyPatternDoes) {
  PatternSet set = build_pattern_set({"*.xml", "logs/**", "[0-9]*.json"});
  EXPECT_TRUE(set.matches("x/a.xml"));
  EXPECT_TRUE(set.matches("logs/a/b"));
  EXPECT_TRUE(set.matches("7.json"));
  EXPECT_FALSE(set.matches("a.json"));
  EXPECT_FALSE(set.empty());

  PatternSet none = build_pattern_set({});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.matches(""));
  EXPECT_FALSE(none.matches("a.xml"));
  EXPECT_FALSE(PatternSet().matches("a"));
}

TEST(PatternSet, CountAndLengthLimits) {
  std::vector<std::string> many(128, "*.xml");
  EXPECT_NO_THROW(build_pattern_set(many));
  many.push_back("*.xml");
  EXPECT_EQ(error_of(many), "Too many patterns");
  // Counted before any pattern is looked at.
  std::vector<std::string> many_bad(129, "[");
  EXPECT_EQ(error_of(many_bad), "Too many patterns");

  EXPECT_NO_THROW(build_pattern_set({std::string(512, 'a')}));
  EXPECT_EQ(error_of({std::string(513, 'a')}), "Pattern too long");
  // UTF-8 bytes count, and length is tested before compiling.
  std::string wide;
  while (wide.size() < 513) wide += "\xC3\xA9";
  EXPECT_EQ(error_of({wide}), "Pattern too long");
  EXPECT_EQ(error_of({"[" + std::string(512, 'a')}), "Pattern too long");
  // The first failing pattern in list order ends the building.
  EXPECT_EQ(error_of({"ok", "{a", std::string(513, 'a')}),
            "error parsing glob '{a': unclosed alternate group; missing '}'");
}

TEST(PatternSet, CompileErrorsNameThePatternAndAReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}'"},
      {"*.{xml", "error parsing glob '*.{xml': unclosed alternate group; missing '}'"},
      {"a}", "error parsing glob 'a}': unopened alternate group; missing '{'"},
      {"[abc", "error parsing glob '[abc': unclosed character class; missing ']'"},
      {"[]", "error parsing glob '[]': unclosed character class; missing ']'"},
      {"[!", "error parsing glob '[!': unclosed character class; missing ']'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"a\xFF", "error parsing glob 'a\xFF': invalid UTF-8"},
  };
  for (const auto& [pattern, message] : cases) {
    EXPECT_EQ(error_of({"*.ok", pattern}), message) << pattern;
  }
}

TEST(PatternSet, LargestSetsCompileAndMatch) {
  // 128 patterns of 512 bytes, each full of negated classes (the widest translation).
  std::vector<std::string> patterns;
  for (int i = 0; i < 128; ++i) {
    std::string p = "p" + std::to_string(i) + "/";
    while (p.size() + 4 <= 512) p += "[!a]";
    patterns.push_back(p);
  }
  PatternSet set = build_pattern_set(patterns);
  std::string path = "p127/";
  while (path.size() < 5 + (512 - 5) / 4) path += "\xE2\x82\xAC";  // 3 bytes each
  EXPECT_FALSE(set.matches(path));
  std::string exact = "p127/" + std::string((512 - 5) / 4, 'b');
  EXPECT_TRUE(set.matches(exact));
}

}  // namespace
}  // namespace qz
