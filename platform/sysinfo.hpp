// Figures about the machine: processors, memory and CPU use.
#pragma once

#include <cstdint>
#include <optional>

namespace qz::platform {

// The number of logical processors; 0 when the system does not tell.
uint32_t processor_count();

struct MemoryFigures {
  uint64_t total_bytes = 0;  // 0 when the system does not tell
  uint64_t available_bytes = 0;
};
MemoryFigures memory_figures();

// System-wide CPU use between two refreshes. The first refresh measures from boot.
class CpuUsage {
 public:
  // Takes a new sample; returns the use in percent since the previous one.
  float refresh();

 private:
  uint64_t last_busy_ = 0;
  uint64_t last_total_ = 0;
};

}  // namespace qz::platform
