#include "runner/job/container_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/stand_ins.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(ContainerGuard, ArmedGuardRemovesItsContainerWhenDropped) {
  test::StandIns stand_ins;
  {
    ContainerGuard guard;
    guard.arm("qz-r-1-build-0");
  }
  ASSERT_TRUE(stand_ins.wait_for_calls(1, 10s));
  auto calls = stand_ins.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "docker");
  EXPECT_EQ(calls[0].args, (Args{"rm", "-f", "qz-r-1-build-0"}));
}

TEST(ContainerGuard, DisarmedOrEmptyGuardRemovesNothing) {
  test::StandIns stand_ins;
  {
    ContainerGuard disarmed;
    disarmed.arm("qz-r-1-build-0");
    disarmed.disarm();
    ContainerGuard empty;
    ContainerGuard taken;
    taken.arm("qz-r-1-build-1");
    // Taking the name hands the container over to the caller and leaves the guard unarmed.
    EXPECT_EQ(taken.take(), "qz-r-1-build-1");
    EXPECT_FALSE(taken.armed());
  }
  // A removal started after the guards above went: once it is recorded, any removal
  // they had started would have been recorded before it.
  {
    ContainerGuard sentinel;
    sentinel.arm("sentinel");
  }
  ASSERT_TRUE(stand_ins.wait_for_calls(1, 10s));
  auto calls = stand_ins.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Args{"rm", "-f", "sentinel"}));
}

TEST(ContainerGuard, RemovalWithoutDockerIsQuiet) {
  test::StandIns stand_ins;
  std::filesystem::remove(stand_ins.bin() / "docker");
  const char* saved = std::getenv("PATH");
  // The text is copied because changing PATH may invalidate the pointer from getenv.
  std::string path = saved ? saved : "";
  ::setenv("PATH", stand_ins.bin().c_str(), 1);
  remove_container("qz-r-1-build-0");  // returns; nothing to start
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace qz
