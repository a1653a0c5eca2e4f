#include "runner/job/gpu_probe.hpp"

#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/time_limit.hpp"
#include "common/utf8.hpp"
#include "platform/process_group.hpp"

namespace qz {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// One line as scalar values, each ill-formed byte sequence read as U+FFFD.
std::vector<char32_t> decode_lossy(std::string_view line) {
  std::vector<char32_t> scalars;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = pos;
    if (auto c = next_scalar(line, pos)) {
      scalars.push_back(*c);
    } else {
      scalars.push_back(0xFFFD);
      pos = start + 1;
    }
  }
  return scalars;
}

std::optional<uint32_t> read_u32(std::string_view line) {
  std::vector<char32_t> s = decode_lossy(line);
  size_t begin = 0, end = s.size();
  while (begin < end && is_white_space(s[begin])) ++begin;
  while (end > begin && is_white_space(s[end - 1])) --end;
  if (begin < end && s[begin] == U'+') ++begin;
  if (begin == end) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    if (s[i] < U'0' || s[i] > U'9') return std::nullopt;
    value = value * 10 + (s[i] - U'0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return uint32_t(value);
}

}  // namespace

uint32_t parse_gpu_utilization(std::string_view output) {
  uint32_t best = 0;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (auto value = read_u32(line)) best = std::max(best, *value);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return best;
}

namespace {

// The program's standard output, or nothing when it ran past `allowance`. Throws when it
// cannot be started or its output cannot be read.
asio::awaitable<std::optional<std::string>> run_probe(std::chrono::milliseconds allowance) {
  platform::ProcessCommand command;
  command.program = "nvidia-smi";
  command.args = {"--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"};
  // In a group of its own, so that whatever it started ends with it.
  command.new_process_group = true;
  auto child = platform::ChildProcess::start(co_await asio::this_coro::executor, command);
  platform::ProcessGroup group = platform::ProcessGroup::attach(child);
  auto output = co_await with_time_limit(allowance, platform::collect_output(child, group));
  if (!output) {
    // Late: its group was closed as the collection ended, so it is ending (SIGKILL cannot
    // be caught). Reap it here, so that probes started on every tick never pile up.
    co_await child.wait();
    co_return std::nullopt;
  }
  co_return std::move(output->out);
}

}  // namespace

asio::awaitable<uint32_t> gpu_utilization(std::chrono::milliseconds allowance) {
  try {
    std::optional<std::string> out = co_await run_probe(allowance);
    co_return out ? parse_gpu_utilization(*out) : 0u;
  } catch (const std::exception&) {
    co_return 0u;  // every problem reads as 0
  }
}

}  // namespace qz
