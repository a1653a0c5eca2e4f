/*
 * Runs the checks on register options and the label builder in-process, with no server. The option
 * tests copy one table row at a time into a fresh RegisterCommand and compare the text of the
 * refusal, where empty text means accepted. Fields a row leaves out keep their defaults.
 */
#include "runner/register_checks.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "tests/support/run_process.hpp"

namespace qz {
namespace {

// Only an Error becomes text; an exception of another type escapes and fails the test.
std::string refusal(const RegisterCommand& c) {
  try {
    check_register_options(c);
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(RegisterChecks, ResourceLimits) {
  // Both upper limits are inclusive: 128 and 1024 pass, 129 and 1025 do not. Zero is refused for
  // max_jobs but accepted for gpu.
  const struct {
    uint32_t max_jobs, gpu;
    const char* expected;
  } cases[] = {
      {0, 0, "Invalid resource limit"},
      {129, 0, "Invalid resource limit"},
      {1, 1025, "Invalid resource limit"},
      {128, 1024, ""},
      {1, 0, ""},
  };
  for (const auto& c : cases) {
    RegisterCommand r;
    r.max_jobs = c.max_jobs;
    r.gpu = c.gpu;
    EXPECT_EQ(refusal(r), c.expected) << c.max_jobs << " " << c.gpu;
  }
}

TEST(RegisterChecks, ExecutorOptions) {
  test::TempDir dir;
  std::ofstream(dir / "launcher") << "#!/bin/sh\n";
  // A symlink to a regular file must pass, while a folder must not.
  std::filesystem::create_symlink(dir / "launcher", dir / "link");
  const std::string launcher_error = "Specify an absolute, trusted --launcher";
  const struct {
    const char* executor;
    std::optional<std::filesystem::path> launcher;
    const char* image;
    std::string expected;
  } cases[] = {
      {"vm", std::nullopt, "", launcher_error},
      {"vm", std::filesystem::path("launcher"), "", launcher_error},
      {"vm", dir.path(), "", launcher_error},
      {"vm", dir / "missing", "", launcher_error},
      {"vm", dir / "launcher", "", ""},
      {"vm", dir / "link", "", ""},
      {"docker", std::nullopt, "", "Specify --image"},
      {"docker", std::nullopt, "-v/:/host", "Specify --image"},
      {"docker", std::nullopt, "mcr/windows:ltsc", ""},
      {"native", std::filesystem::path("relative"), "", ""},
  };
  for (const auto& c : cases) {
    RegisterCommand r;
    r.executor = c.executor;
    r.launcher = c.launcher;
    r.image = c.image;
    EXPECT_EQ(refusal(r), c.expected) << c.executor << " " << c.image;
  }
}

TEST(RegisterChecks, Labels) {
  using L = std::vector<std::string>;
  // The result is sorted by byte value, so "Windows" precedes "gpu", and exact duplicates merge.
  EXPECT_EQ(register_labels({}), (L{"windows", "x64", "x86_64"}));
  EXPECT_EQ(register_labels({"gpu", "windows", "Windows"}),
            (L{"Windows", "gpu", "windows", "x64", "x86_64"}));
  EXPECT_EQ(register_labels({"", " a", "x64"}), (L{"", " a", "windows", "x64", "x86_64"}));
}

}  // namespace
}  // namespace qz
