/*
 * Reads the process's own path and arguments from Linux's /proc.
 */
#include <unistd.h>

#include <vector>

#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "platform/own_process.hpp"

namespace qz::platform {

std::filesystem::path executable_path() {
  std::vector<char> buffer(4096);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) throw last_os_error();
    // readlink cuts a long target short without an error, so a full buffer may hold a truncated
    // path and is retried at twice the size.
    if (size_t(n) < buffer.size())
      return std::filesystem::path(std::string(buffer.data(), size_t(n)));
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> own_arguments() {
  std::vector<std::byte> bytes = read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  std::string current;
  for (std::byte b : bytes) {
    // A NUL ends each argument, so an empty argument is kept as an empty string.
    if (b == std::byte{0}) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(char(b));
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

}  // namespace qz::platform
