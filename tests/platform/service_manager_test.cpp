/*
 * Checks how words and program paths are quoted for a service unit file: arguments are escaped
 * whatever they hold, while some program paths are refused outright.
 */
#include "platform/service_manager.hpp"

#include <gtest/gtest.h>

#include "platform/os_error.hpp"

namespace qz::platform {
namespace {

TEST(ServiceManager, WordsAreQuotedSoTheManagerReadsThemBackUnchanged) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  const Case cases[] = {
      {"/srv/runner", R"("/srv/runner")"},
      {"/srv/runner home", R"("/srv/runner home")"},
      {R"(C:\a"b)", R"("C:\\a\"b")"},
      {"50%$HOME", R"("50%%$$HOME")"},  // neither a specifier nor a variable
      {"a\nb\tc", R"("a\x0ab\x09c")"},  // no line break can reach the unit file
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_service_word(c.word), c.quoted) << c.word;
}

TEST(ServiceManager, ProgramPathsTheManagerCannotRunAreRefused) {
  EXPECT_EQ(quote_service_program("/opt/qz runner/100%/qz-runner"),
            R"("/opt/qz runner/100%%/qz-runner")");
  // In a program path `$` stays single, whereas quote_service_word doubles it; `%` is doubled in
  // both.
  EXPECT_EQ(quote_service_program("/opt/$x/qz-runner"), R"("/opt/$x/qz-runner")");
  // Quotes of either kind, backslashes and line breaks are not escaped here as they would be in a
  // word: they throw invalid_argument.
  for (const char* refused : {"/opt/a\"b", "/opt/a\\b", "/opt/a'b", "/opt/a\nb"}) {
    try {
      quote_service_program(refused);
      ADD_FAILURE() << refused;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), std::errc::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace qz::platform
