/*
 * Turns any int status code into fixed text by a range check and a table lookup.
 */
#include "proto/status_text.hpp"

#include <array>

namespace qz::proto {

std::string_view status_code_description(int code) {
  // The position is the code, so the order matters: index 5 gives "Some requested entity was not
  // found". The entries view string literals, so a returned view never dangles.
  static constexpr std::array<std::string_view, 17> kDescriptions = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  // Checked while still signed, before the cast to an index: both -1 and 17 fall back to entry 2.
  if (code < 0 || code >= static_cast<int>(kDescriptions.size())) return kDescriptions[2];
  return kDescriptions[static_cast<size_t>(code)];
}

}  // namespace qz::proto
