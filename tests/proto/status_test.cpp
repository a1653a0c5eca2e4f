/*
 * Pins the exact text made from a gRPC status: its code's description, its quoted message and its
 * cause. An empty message leaves out the message part, and a cause adds a source part at the end.
 * The quoting and the code descriptions that make up this text are also checked on their own, so a
 * change in either shows where it began.
 */
#include <gtest/gtest.h>

#include "common/quote.hpp"

#include "proto/rpc_status.hpp"
#include "proto/status_text.hpp"

namespace qz::proto {
namespace {

TEST(RpcStatus, ReadsAsCodeMessageAndSource) {
  EXPECT_EQ(RpcStatus(StatusCode::kInternal, "").message(), "code: 'Internal error'");
  EXPECT_EQ(RpcStatus(StatusCode::kInternal, "Missing response message.").message(),
            "code: 'Internal error', message: \"Missing response message.\"");
  // The cause appears both in the message's source part and in `causes()`, so the error report
  // prints it twice.
  RpcStatus with_cause(StatusCode::kUnavailable, "down", Error("connection refused"));
  EXPECT_EQ(with_cause.message(),
            "code: 'The service is currently unavailable', message: \"down\", source: connection "
            "refused");
  EXPECT_EQ(with_cause.causes(), std::vector<std::string>{"connection refused"});
  EXPECT_EQ(with_cause.code(), StatusCode::kUnavailable);
  EXPECT_EQ(with_cause.status_message(), "down");
  EXPECT_EQ(
      format_error_report(with_cause),
      "Error: code: 'The service is currently unavailable', message: \"down\", source: connection "
      "refused\n\nCaused by:\n    connection refused\n");
}

TEST(RpcStatus, MessagesAreQuotedWithEscapes) {
  EXPECT_EQ(quote_escaped("plain"), "\"plain\"");
  EXPECT_EQ(quote_escaped("say \"hi\"\\ 'x'"), "\"say \\\"hi\\\"\\\\ 'x'\"");
  EXPECT_EQ(quote_escaped("a\nb\tc\rd"), "\"a\\nb\\tc\\rd\"");
  EXPECT_EQ(quote_escaped(std::string("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_escaped("Grüße ✓"), "\"Grüße ✓\"");
}

TEST(StatusText, DescriptionsOfTheCodes) {
  EXPECT_EQ(status_code_description(0), "The operation completed successfully");
  EXPECT_EQ(status_code_description(2), "Unknown error");
  EXPECT_EQ(status_code_description(11), "Operation was attempted past the valid range");
  EXPECT_EQ(status_code_description(13), "Internal error");
  EXPECT_EQ(status_code_description(16),
            "The request does not have valid authentication credentials");
  // A number outside the known codes falls back to the text of code 2.
  EXPECT_EQ(status_code_description(99), "Unknown error");
}

}  // namespace
}  // namespace qz::proto
