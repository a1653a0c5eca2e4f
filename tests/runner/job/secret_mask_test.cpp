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

}  // namespace
}  // namespace qz
