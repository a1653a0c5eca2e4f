/*
 * Reads machine figures from sysconf and from Linux's text files under /proc. Each call opens its
 * file anew, and one that cannot be read yields zeros, not an error. Only CpuUsage keeps state
 * between calls: the counters of its last sample.
 */
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/sysinfo.hpp"

namespace qz::platform {

uint32_t processor_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? uint32_t(n) : 0;
}

MemoryFigures memory_figures() {
  MemoryFigures figures;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib) {
    // Drops the rest of the line, which may hold a unit; otherwise "kB" would be taken as the next
    // key and the loop would end.
    std::getline(meminfo, unit);
    if (key == "MemTotal:") figures.total_bytes = kib * 1024;
    if (key == "MemAvailable:") figures.available_bytes = kib * 1024;
  }
  return figures;
}

float CpuUsage::refresh() {
  std::ifstream stat("/proc/stat");
  std::string line;
  // The space after "cpu" picks the line summed over all processors, not "cpu0".
  if (!std::getline(stat, line) || line.rfind("cpu ", 0) != 0) return 0;
  std::istringstream fields(line.substr(4));
  uint64_t value, total = 0, idle = 0;
  for (int i = 0; fields >> value; ++i) {
    // user nice system idle iowait irq softirq steal (guest times are inside user/nice)
    if (i >= 8) break;
    total += value;
    if (i == 3 || i == 4) idle += value;
  }
  uint64_t busy = total - idle;
  uint64_t d_total = total - last_total_;
  uint64_t d_busy = busy - last_busy_;
  last_total_ = total;
  last_busy_ = busy;
  if (d_total == 0) return 0;
  // If the total grew by 200 ticks and busy by 50, this gives 25.
  return float(double(d_busy) * 100.0 / double(d_total));
}

}  // namespace qz::platform
