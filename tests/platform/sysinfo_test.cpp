/*
 * Checks the machine's processor, memory and load figures against loose bounds that hold on
 * differing hosts.
 */
#include "platform/sysinfo.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace qz::platform {
namespace {

TEST(SysInfo, FiguresArePlausible) {
  EXPECT_EQ(processor_count(), std::thread::hardware_concurrency());
  auto memory = memory_figures();
  EXPECT_GT(memory.total_bytes, uint64_t(64) << 20);
  EXPECT_LE(memory.available_bytes, memory.total_bytes);
  CpuUsage cpu;
  // The refreshes follow each other at once, so even a very short interval must give a percentage
  // within range.
  for (int i = 0; i < 3; ++i) {
    float use = cpu.refresh();
    EXPECT_GE(use, 0.0f);
    EXPECT_LE(use, 100.0f);
  }
}

}  // namespace
}  // namespace qz::platform
