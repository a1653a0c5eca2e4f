// The run loop and one session with the server: hello, heartbeats, job dispatch and
// cancellation within the slot limit, and pruning of the cache folder when idle.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/actions_client.hpp"
#include "runner/channel.hpp"
#include "runner/config.hpp"
#include "runner/job/job_task.hpp"

namespace qz {

namespace asio = boost::asio;

// Everything a session depends on besides its configuration. The product uses the
// defaults; tests shorten the timings and put in their own job tasks.
struct SessionOptions {
  std::chrono::milliseconds tick_period{4000};
  std::chrono::milliseconds gpu_wait{20};
  std::chrono::milliseconds heartbeat_limit{4000};
  std::chrono::milliseconds prune_gap{600'000};
  // The clock of the pruning rule; the monotonic clock when empty.
  std::function<std::chrono::steady_clock::time_point()> prune_clock;
  std::chrono::milliseconds pause_between_sessions{3000};
  size_t queue_capacity = 256;
  ChannelSettings channel;
  JobTask job_task;                                      // the product's job task when empty
  std::function<asio::awaitable<uint32_t>()> gpu_probe;  // gpu_utilization when empty
  std::function<void(const std::filesystem::path&, uint64_t)> prune;  // prune_cache when empty
};

// The toolchain string of the hello: "windows-x86_64-{toolchain}-{image}-{digest}".
std::string toolchain_string(const Config& config);

// One session; returns when the server ends the stream, throws the error that ended it.
asio::awaitable<void> run_session(std::shared_ptr<const Config> config, std::filesystem::path home,
                                  const SessionOptions& options);

// Sessions one after another, each followed by the pause, until runner.toml is gone.
asio::awaitable<void> run_runner(std::filesystem::path home, const SessionOptions& options);

}  // namespace qz
