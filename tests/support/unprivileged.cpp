/*
 * Runs the current test again in a child process under another user and turns the child's result
 * into expectations of this one. In the child the effective user is no longer root, so the same
 * call returns false there and the test body runs.
 */
#include "tests/support/unprivileged.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/run_process.hpp"

namespace qz::test {

bool rerun_unprivileged() {
  if (::geteuid() != 0) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // Resolved here because in the child the link would name the helper program first.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  // The child writes its own temporary folders; the test's environment is kept otherwise.
  ProcessResult child = run_process(QZ_AS_UNPRIVILEGED, {self.string(), "--gtest_filter=" + filter},
                                    {.env = {{"GTEST_OUTPUT", std::nullopt}}});
  EXPECT_EQ(child.exit_code, 0) << "as the user \"nobody\":\n" << child.out << child.err;
  // A filter that matches no test also exits with 0, so the summary line must confirm that one
  // test passed.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos)
      << "the test did not run in the child:\n"
      << child.out << child.err;
  return true;
}

}  // namespace qz::test
