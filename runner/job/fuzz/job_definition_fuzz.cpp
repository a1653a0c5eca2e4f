// Feeds arbitrary bytes to the job definition reader. It may refuse its input only with
// an Error whose message ends in " at line {} column {}" naming a place inside the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "runner/job/job.hpp"

namespace {

void check_position(std::string_view input, const std::string& message) {
  unsigned long line = 0, column = 0;
  size_t at = message.rfind(" at line ");
  if (at == std::string::npos ||
      std::sscanf(message.c_str() + at, " at line %lu column %lu", &line, &column) != 2) {
    std::fprintf(stderr, "no position in: %s\n", message.c_str());
    std::abort();
  }
  size_t lines = 1;
  for (char c : input) lines += c == '\n';
  if (line < 1 || line > lines || column > input.size()) {
    std::fprintf(stderr, "position outside the input: %s\n", message.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    qz::Job job = qz::parse_job(input);
    if (job.runs_on.size() > size || job.steps.size() > size) std::abort();
  } catch (const qz::Error& e) {
    check_position(input, e.message());
  }
  return 0;
}
