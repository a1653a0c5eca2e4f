#include "runner/job/gpu_probe.hpp"

#include <exception>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

asio::awaitable<uint32_t> gpu_utilization(std::chrono::milliseconds allowance) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  std::optional<platform::ChildProcess> child;
  try {
    // In a group of its own, so that whatever it started ends with it.
    child.emplace(platform::ChildProcess::start(
        executor, {.program = "nvidia-smi",
                   .args = {"--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"},
                   .environment = std::nullopt,
                   .new_process_group = true,
                   .working_folder = std::nullopt}));
  } catch (const std::exception&) {
    co_return 0;
  }

  platform::ProcessGroup group = platform::ProcessGroup::attach(*child);
  asio::steady_timer timer(executor, allowance);
  std::optional<platform::ProcessOutput> output;
  try {
    auto first =
        co_await (platform::collect_output(*child, group) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) output = std::move(std::get<0>(first));
  } catch (const std::exception&) {
  }
  if (output) co_return parse_gpu_utilization(output->out);

  // Late or unreadable: end it now rather than let it run on beside the next probes.
  // SIGKILL cannot be caught, so the reaping wait is short.
  child->kill();
  try {
    co_await child->wait();
  } catch (const std::exception&) {
  }
  co_return 0;
}

}  // namespace qz
