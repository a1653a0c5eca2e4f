#include "runner/job/secret_mask.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qz {
namespace {

struct MaskCase {
  std::vector<std::string> values;  // in the order they are applied
  std::string text;
  std::string masked;
};

TEST(SecretMasker, ReplacesEachValueInTurnOverWhatTheEarlierOnesLeft) {
  const std::vector<MaskCase> cases = {
      {{"aa"}, "aaaaa", "******a"},  // from the left, no overlaps
      {{"ab"}, "abab", "******"},
      {{""}, "ab", "***a***b***"},  // an empty value at every character boundary
      {{""}, "", "***"},
      {{""}, "\xc3\xa9x", "***\xc3\xa9***x***"},  // boundaries of characters, not bytes
      {{"line"}, "[long line redacted]\n", "[long *** redacted]\n"},
      {{"abc", "b"}, "abc b", "*** ***"},  // a value holding another
      {{"b", "abc"}, "abc b", "a***c ***"},
      {{"x", "**"}, "x", "****"},  // earlier marks are searched too
      {{"*"}, "a*", "a***"},
      {{"", "*"}, "a", "*********a*********"},
      {{"tok"}, "no secret here", "no secret here"},
      {{"tok"}, "tok", "***"},
      {{"\xc3\xa9"}, "caf\xc3\xa9 \xc3\xa9", "caf*** ***"},
      {{}, "untouched", "untouched"},
      {{"s3cret"}, "==> Step: deploy s3cret\n", "==> Step: deploy ***\n"},
      {{"s3cret"},
       "<== Step: deploy (s3cret) passed in 1.2s\n",
       "<== Step: deploy (***) passed in 1.2s\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecretMasker(c.values).mask(c.text), c.masked) << c.text;
  }
}

TEST(SecretMasker, MapFormAndEmptyValuesCountAsSecrets) {
  EXPECT_EQ(mask_secret_values("pw=hunter2", {{"PW", "hunter2"}}), "pw=***");
  using Map = std::unordered_map<std::string, std::string>;
  EXPECT_TRUE(SecretMasker(Map{}).empty());
  EXPECT_FALSE(SecretMasker(Map{{"EMPTY", ""}}).empty());
}

// The vector filter looks at blocks of 16 or 32 bytes: matches that start or end anywhere
// inside or across blocks, near the end of the text and under the many-misses fallback
// must all agree with a plain search.
TEST(FindSecret, AgreesWithAPlainSearchAtEveryOffset) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab\n";
  for (int round = 0; round < 3000; ++round) {
    size_t n = rng() % 200;
    std::string text;
    for (size_t i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    size_t m = 1 + rng() % 6;
    std::string needle;
    for (size_t i = 0; i < m; ++i) needle += alphabet[rng() % 2];
    size_t from = n ? rng() % (n + 1) : 0;
    ASSERT_EQ(find_secret(text, needle, from), std::string_view(text).find(needle, from))
        << text << " / " << needle << " from " << from;
  }
  std::string runs(100000, 'a');
  EXPECT_EQ(find_secret(runs + "aaab", "aaab"), runs.size());
  EXPECT_EQ(find_secret(runs, "aaab"), std::string::npos);
}

// Plain sequential replacement, the rule written out naively.
std::string reference_mask(std::string text, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string out;
    if (v.empty()) {
      out = "***";
      for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80)
          out += "***";
      }
    } else {
      size_t from = 0;
      for (size_t at; (at = text.find(v, from)) != std::string::npos; from = at + v.size()) {
        out += text.substr(from, at - from) + "***";
      }
      out += text.substr(from);
    }
    text = out;
  }
  return text;
}

// The one-pass test for "no value occurs" must never miss one, wherever it stands
// relative to the 32-byte blocks, for one-byte values, values sharing a group (more
// than 8) and values that only come about through an earlier value's mark.
TEST(SecretMasker, AgreesWithPlainSequentialReplacement) {
  std::mt19937 rng(11);
  const std::string alphabet = "ab*\n";
  auto random_text = [&](size_t max) {
    std::string t;
    for (size_t n = rng() % max; n > 0; --n) t += alphabet[rng() % alphabet.size()];
    return t;
  };
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::string> values;
    for (size_t k = 1 + rng() % 11; k > 0; --k) {
      std::string v = random_text(5);
      if (v.empty() && rng() % 4 != 0) v = "b";
      values.push_back(v);
    }
    std::string text = random_text(300);
    ASSERT_EQ(SecretMasker(values).mask(text), reference_mask(text, values)) << text;
  }
}

}  // namespace
}  // namespace qz
