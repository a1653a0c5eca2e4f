#include "runner/job/step_output.hpp"

#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/join.hpp"
#include "platform/os_error.hpp"

namespace qz {

namespace {

constexpr size_t kReadSize = 8192;
constexpr size_t kLongLine = 65537;
constexpr std::string_view kRedacted = "[long line redacted]\n";

// The valid range of the byte after a UTF-8 lead byte; length 0 for a byte that cannot
// lead a sequence.
struct SecondByte {
  unsigned char low, high;
  size_t length;
};

SecondByte second_byte(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {0x80, 0xBF, 2};
  if (lead == 0xE0) return {0xA0, 0xBF, 3};
  if (lead == 0xED) return {0x80, 0x9F, 3};
  if (lead >= 0xE1 && lead <= 0xEF) return {0x80, 0xBF, 3};
  if (lead == 0xF0) return {0x90, 0xBF, 4};
  if (lead >= 0xF1 && lead <= 0xF3) return {0x80, 0xBF, 4};
  if (lead == 0xF4) return {0x80, 0x8F, 4};
  return {0, 0, 0};
}

// Well-formed UTF-8 as it stands; each maximal ill-formed subsequence becomes U+FFFD.
std::string to_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += char(lead);
      ++i;
      continue;
    }
    SecondByte rule = second_byte(lead);
    size_t taken = 1;
    while (rule.length && taken < rule.length && i + taken < bytes.size()) {
      auto b = static_cast<unsigned char>(bytes[i + taken]);
      bool fits = taken == 1 ? (b >= rule.low && b <= rule.high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++taken;
    }
    if (rule.length && taken == rule.length) {
      out.append(bytes.substr(i, taken));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += taken;
  }
  return out;
}

}  // namespace

asio::awaitable<void> pump_step_output(asio::readable_pipe& pipe, const JobLog& log) {
  std::string pending;
  char buffer[kReadSize];
  while (true) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n == 0 && ec == asio::error::eof) {
      if (!pending.empty()) co_await log.mask_secrets(to_text(pending));
      co_return;
    }
    if (ec && ec != asio::error::eof) throw IoError(std::error_code(ec));
    pending.append(buffer, n);
    if (size_t end = pending.rfind('\n'); end != std::string::npos) {
      co_await log.mask_secrets(to_text(std::string_view(pending).substr(0, end + 1)));
      pending.erase(0, end + 1);
    }
    if (pending.size() >= kLongLine) {
      co_await log.mask_secrets(log.has_secrets() ? std::string(kRedacted) : to_text(pending));
      pending.clear();
    }
  }
}

asio::awaitable<uint32_t> wait_step_child(platform::ChildProcess& child,
                                          platform::ProcessGroup& group) {
  co_return uint32_t(co_await platform::wait_and_close(child, group));
}

asio::awaitable<uint32_t> join_step_io(asio::awaitable<uint32_t> wait, asio::awaitable<void> out,
                                       asio::awaitable<void> err) {
  co_return co_await join_first_error(std::move(wait), std::move(out), std::move(err));
}

}  // namespace qz
