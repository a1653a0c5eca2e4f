/*
 * Builds IoError values from errno codes or given texts, and quotes paths for messages.
 */
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace qz {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

// Code 2 gives "No such file or directory (os error 2)" with kind no_such_file_or_directory.
IoError::IoError(int os_code)
    : IoError(static_cast<std::errc>(os_code), os_code,
              fmt::format("{} (os error {})", os_error_text(os_code), os_code)) {}

// Only the number is kept, not its category, so the code must be an errno value.
IoError::IoError(const std::error_code& code) : IoError(code.value()) {}

IoError::IoError(std::errc kind, std::string text) : IoError(kind, std::nullopt, std::move(text)) {}

IoError::IoError(std::errc kind, std::optional<int> os_code, std::string message)
    : Error(std::move(message)), kind_(kind), os_code_(os_code) {}

IoError IoError::at_path(const std::filesystem::path& path) const {
  return IoError(kind_, os_code_, message() + " at path " + quote_path(path));
}

// Call it before anything else that may change errno.
IoError last_os_error() { return IoError(errno); }

std::string quote_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    // The path a"b comes out as "a\"b".
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace qz
