/*
 * Sets variables in the test's own process and reads them back one at a time and as a whole map.
 * Both ways must tell a variable that is set to nothing from one that is not set.
 */
#include "platform/environment.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qz::platform {
namespace {

TEST(Environment, OneVariableAndTheWholeSnapshot) {
  ::setenv("QZ_ENV_TEST_SET", "a=b", 1);
  ::setenv("QZ_ENV_TEST_EMPTY", "", 1);
  ::unsetenv("QZ_ENV_TEST_UNSET");
  EXPECT_EQ(env_var("QZ_ENV_TEST_SET"), std::optional<std::string>("a=b"));
  EXPECT_EQ(env_var("QZ_ENV_TEST_EMPTY"), std::optional<std::string>(""));  // set, though empty
  EXPECT_EQ(env_var("QZ_ENV_TEST_UNSET"), std::nullopt);

  auto all = env_snapshot();
  EXPECT_EQ(all.at("QZ_ENV_TEST_SET"), "a=b");  // split at the first '=' only
  EXPECT_EQ(all.at("QZ_ENV_TEST_EMPTY"), "");
  // An unset variable has no key at all in the map, rather than an empty value.
  EXPECT_EQ(all.count("QZ_ENV_TEST_UNSET"), 0u);
  ::unsetenv("QZ_ENV_TEST_SET");
  ::unsetenv("QZ_ENV_TEST_EMPTY");
  EXPECT_EQ(current_process_id(), int(::getpid()));
}

}  // namespace
}  // namespace qz::platform
