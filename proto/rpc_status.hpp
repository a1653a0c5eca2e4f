// A failed call's gRPC status (code and message) as the runner's error value. It reads
// "code: '<description>'", then ", message: \"...\"" when the message is not empty, then
// ", source: <cause>" when a transport failure lies under it; that cause is also the
// error's first cause.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"

namespace qz::proto {

enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

class RpcStatus : public Error {
 public:
  RpcStatus(StatusCode code, std::string message, std::optional<Error> cause = std::nullopt);

  StatusCode code() const { return code_; }
  // The status message as the server (or the runner's own check) gave it.
  const std::string& status_message() const { return status_message_; }

 private:
  StatusCode code_;
  std::string status_message_;
};

}  // namespace qz::proto
