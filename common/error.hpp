// The one error value of the runner: a message plus an ordered chain of causes,
// outermost first. Errors travel as exceptions so that they cross co_await unchanged.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const std::string& message() const noexcept { return message_; }
  // Outermost first; most errors have none.
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  // The message followed by every cause.
  std::vector<std::string> chain() const;

  // A new error with `outer` as its message and this whole error as its causes.
  Error context(std::string outer) const;

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The causes an error has when it becomes the cause of another one.
Error with_context(std::string outer, const std::exception& inner);

// "Error: ..." with "Caused by:" lines, as printed by a failing subcommand.
std::string format_error_report(const Error& error);

// The message and every cause joined by ": ", as in a job's failure line.
std::string join_chain(const Error& error, std::string_view separator = ": ");

// Turns any exception into the error value (a plain std::exception keeps its what()).
Error to_error(const std::exception& e);

}  // namespace qz
