#include "runner/job/step_output.hpp"

#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/pipe_capacity.hpp"

namespace qz {

namespace {

// The most the pending part can hold: just under a long line, plus one read.
constexpr size_t kPendingCapacity = kLongLineBytes - 1 + kStepReadSize;
// The pipe buffer asked for: a step that writes fast then fills it in large writes while
// the pump empties it in reads of 8192 bytes, instead of the two waking each other every
// few reads.
constexpr size_t kPipeBuffer = 1 << 20;

// Sends `bytes` as text; well-formed bytes (the usual case) go to the masking as they
// are, without a conversion copy.
asio::awaitable<void> send_bytes(const JobLog& log, std::string_view bytes) {
  if (valid_utf8_prefix(bytes) == bytes.size()) {
    co_await log.mask_secrets(bytes);
    co_return;
  }
  std::string text;
  text.reserve(bytes.size() + 16);
  append_utf8_lossy(bytes, text);
  co_await log.mask_secrets(text);
}

}  // namespace

asio::awaitable<void> pump_step_output(asio::readable_pipe& pipe, const JobLog& log) {
  // The pending part, read into directly: before every read it holds no line end and
  // fewer than 65537 bytes, so one read always fits behind it.
  platform::request_pipe_capacity(pipe, kPipeBuffer);
  auto pending = std::make_unique<char[]>(kPendingCapacity);
  size_t used = 0;
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(pending.get() + used, kStepReadSize),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::eof) throw IoError(std::error_code(ec));
    if (n > 0) {
      const char* read = pending.get() + used;
      used += n;
      if (const void* last = ::memrchr(read, '\n', n)) {
        size_t cut = size_t(static_cast<const char*>(last) - pending.get()) + 1;
        co_await send_bytes(log, std::string_view(pending.get(), cut));
        std::memmove(pending.get(), pending.get() + cut, used - cut);
        used -= cut;
      }
      if (used >= kLongLineBytes) {
        if (log.has_secrets()) {
          co_await log.mask_secrets(kLongLineRedacted);
        } else {
          co_await send_bytes(log, std::string_view(pending.get(), used));
        }
        used = 0;
      }
    }
    if (ec == asio::error::eof) {
      if (used > 0) co_await send_bytes(log, std::string_view(pending.get(), used));
      co_return;
    }
  }
}

}  // namespace qz
