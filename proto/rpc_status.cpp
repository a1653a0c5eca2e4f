/*
 * Composes the whole text of a failed call once, at construction, and hands it with the cause's
 * chain to the Error base.
 */
#include "proto/rpc_status.hpp"

#include <fmt/format.h>

#include "common/quote.hpp"
#include "proto/status_text.hpp"

namespace qz::proto {

namespace {

std::string display(StatusCode code, const std::string& message,
                    const std::optional<Error>& cause) {
  std::string text = fmt::format("code: '{}'", status_code_description(static_cast<int>(code)));
  if (!message.empty()) text += ", message: " + quote_escaped(message);
  if (cause) text += ", source: " + cause->message();
  return text;
}

}  // namespace

// The base is initialised first, so display() reads the message before status_message_ takes it
// over by move.
RpcStatus::RpcStatus(StatusCode code, std::string message, std::optional<Error> cause)
    : Error(display(code, message, cause), cause ? cause->chain() : std::vector<std::string>{}),
      code_(code),
      status_message_(std::move(message)) {}

}  // namespace qz::proto
