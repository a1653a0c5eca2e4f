// The GPU probe: how busy the machine's busiest GPU is, for the heartbeat's gpu_usage.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace qz {

namespace asio = boost::asio;

// How long "nvidia-smi" may take to finish and hand over its output.
inline constexpr std::chrono::milliseconds kGpuProbeAllowance{2000};

// Runs "nvidia-smi" (found on PATH, in the runner's own environment) and returns the
// largest utilisation percentage it printed. Never fails: a missing program, one that
// cannot be started, prints nothing readable or runs past `allowance` gives 0. A program
// still running when the allowance is up is killed with its whole process group, so that
// probes never pile up.
asio::awaitable<uint32_t> gpu_utilization(std::chrono::milliseconds allowance);
inline asio::awaitable<uint32_t> gpu_utilization() { return gpu_utilization(kGpuProbeAllowance); }

// The largest value among the lines of `output` that read as an unsigned 32-bit decimal
// (an optional '+' then digits, white space around it trimmed); 0 when none does.
uint32_t parse_gpu_utilization(std::string_view output);

}  // namespace qz
