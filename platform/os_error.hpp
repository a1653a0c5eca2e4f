// Operating-system errors as the runner shows them: "{text} (os error {code})".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/error.hpp"

namespace qz {

// The system's own text for an error code, without the code.
std::string os_error_text(int code);

// An I/O error: either an operating-system error (kind and code from the system) or one
// made with a text of its own. The kind is kept when a path is added to the text.
class IoError : public Error {
 public:
  // From an operating-system code; the message is "{text} (os error {code})".
  explicit IoError(int os_code);
  explicit IoError(const std::error_code& code);
  // With a text of its own and a kind such as std::errc::file_exists.
  IoError(std::errc kind, std::string text);

  std::errc kind() const noexcept { return kind_; }
  std::optional<int> os_code() const noexcept { return os_code_; }

  // The same error with " at path \"{path}\"" appended to its message.
  IoError at_path(const std::filesystem::path& path) const;

 private:
  IoError(std::errc kind, std::optional<int> os_code, std::string message);
  std::errc kind_;
  std::optional<int> os_code_;
};

// The error of the last failed system call (errno).
IoError last_os_error();

// A path in double quotes with backslashes and quotes escaped, as paths are quoted in
// error texts.
std::string quote_path(const std::filesystem::path& path);

}  // namespace qz
