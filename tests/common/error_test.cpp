/*
 * Pins down the text and order of an Error and its chain of causes. The report tests compare
 * format_error_report with exact strings, where a single cause is unnumbered and several are
 * numbered from 0. The context tests check that each wrapping puts the old message in front of the
 * existing causes.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(ErrorReport, LayoutByNumberOfCauses) {
  struct Case {
    Error error;
    std::string expected;
  };
  const Case cases[] = {
      {Error("Already registered"), "Error: Already registered\n"},
      {Error("Register this runner first", {"No such file or directory (os error 2)"}),
       "Error: Register this runner first\n\nCaused by:\n    No such file or directory (os error "
       "2)\n"},
      {Error("outer", {"middle", "inner"}),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
      {Error("outer", {"first line\nsecond line"}),
       "Error: outer\n\nCaused by:\n    first line\n    second line\n"},
      {Error("outer", {"a\nb", "c"}), "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.expected);
}

TEST(ErrorReport, NumbersAreRightAlignedInFiveColumns) {
  std::vector<std::string> causes(11, "x");
  // Eleven causes are the fewest that reach index 10: "    9" and "   10" both fill five columns,
  // so the colons line up.
  std::string report = format_error_report(Error("m", causes));
  EXPECT_NE(report.find("\n    9: x\n   10: x\n"), std::string::npos);
}

TEST(ErrorContext, WrapsTheWholeChainOutermostFirst) {
  Error inner("inner", {"root"});
  // Wrapping "inner" gives "outer" with causes inner, root; wrapping that moves "outer" to the
  // front of the causes.
  Error outer = inner.context("outer").context("top");
  EXPECT_EQ(outer.message(), "top");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"outer", "inner", "root"}));
  EXPECT_EQ(join_chain(outer), "top: outer: inner: root");
}

TEST(ErrorContext, PlainExceptionsKeepTheirText) {
  std::runtime_error plain("boom");
  Error e = with_context("Start build step", plain);
  EXPECT_EQ(e.message(), "Start build step");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"boom"});
}

}  // namespace
}  // namespace qz
