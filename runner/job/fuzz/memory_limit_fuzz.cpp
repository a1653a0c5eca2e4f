// Feeds arbitrary texts to parse_memory_mb. It may refuse a text only with one of its
// three messages; an accepted text is a decimal of at most 2^32 - 1 with an optional '+'
// and an optional "GB"/"MB" suffix in any letter case, and the result is that number of
// MiB (GiB times 1024). The oracle below reads the text by other means (std::from_chars).
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "runner/job/memory_limit.hpp"

namespace {

bool suffix_is(std::string_view text, char first) {
  if (text.size() < 2) return false;
  char a = text[text.size() - 2], b = text[text.size() - 1];
  return (a == first || a == first + ('a' - 'A')) && (b == 'B' || b == 'b');
}

std::optional<uint64_t> expected_mb(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t factor = 1;
  if (suffix_is(text, 'G')) {
    factor = 1024;
    text.remove_suffix(2);
  } else if (suffix_is(text, 'M')) {
    text.remove_suffix(2);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uint64_t(value) * factor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<uint64_t> expected = expected_mb(text);
  try {
    uint64_t mb = qz::parse_memory_mb(text);
    if (!expected || *expected != mb) std::abort();
  } catch (const qz::Error& e) {
    if (expected) std::abort();
    auto& m = e.message();
    if (m != "cannot parse integer from empty string" && m != "invalid digit found in string" &&
        m != "number too large to fit in target type")
      std::abort();
  }
  return 0;
}
