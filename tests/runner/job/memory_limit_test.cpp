/*
 * Runs parse_memory_mb over one table of texts it accepts and one of texts it refuses. Results are
 * in mebibytes, so a bare number and one ending in MB read alike, while GB multiplies by 1024.
 * Refused texts are compared by the exact message of the Error they raise.
 */
#include "runner/job/memory_limit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"

namespace qz {
namespace {

TEST(ParseMemoryMb, ReadsMebibytes) {
  struct Case {
    std::string text;
    uint64_t mb;
  };
  // Empty text reads as 0 instead of failing, and the suffix counts in either case: "2Gb" gives 2
  // * 1024 = 2048.
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"0GB", 0},
      {"0mb", 0},
      {"512", 512},
      {"512MB", 512},
      {"512mB", 512},
      {"2gb", 2048},
      {"2Gb", 2048},
      {"+7", 7},
      {"+1GB", 1024},
      {"007", 7},
      {"4294967295", 4294967295u},
      // The factor applies after the 32-bit read, so the product may exceed 32 bits.
      {"4294967295GB", 4294967295ull * 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_memory_mb(c.text), c.mb) << "'" << c.text << "'";
  }
}

TEST(ParseMemoryMb, RefusesWhatDoesNotRead) {
  const std::string empty = "cannot parse integer from empty string";
  const std::string digit = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  struct Case {
    std::string text;
    std::string error;
  };
  // "GB" alone fails as empty text, not as a bad digit, and 4294967296 is one more than 32 bits
  // hold.
  const Case cases[] = {
      {"GB", empty},
      {"mb", empty},
      {"1.5GB", digit},
      {"2 GB", digit},
      {" 2", digit},
      {"+", digit},
      {"-", digit},
      {"-1", digit},
      {"+-1", digit},
      {"++1", digit},
      {"2KB", digit},
      {"2G", digit},
      {"2GBGB", digit},
      {"\xef\xbc\x92", digit},  // a full-width digit
      {"4294967296", large},
      {"4294967296MB", large},
      // Read left to right: the first fault decides.
      {"99999999999x", large},
      {"x99999999999", digit},
  };
  for (const auto& c : cases) {
    try {
      parse_memory_mb(c.text);
      ADD_FAILURE() << "accepted '" << c.text << "'";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << "'" << c.text << "'";
    }
  }
}

}  // namespace
}  // namespace qz
