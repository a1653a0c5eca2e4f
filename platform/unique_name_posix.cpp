/*
 * Draws random names from a generator that each thread keeps for itself, so no lock is needed.
 * Nothing here looks at the file system: a drawn name may be taken, and create_uniquely then draws
 * another.
 */
#include <array>
#include <random>

#include "platform/file.hpp"
#include "platform/unique_name.hpp"

namespace qz::platform {

namespace {

constexpr std::string_view kNameChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Seeded once per thread from the system's random source.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 rng([] {
    std::array<std::byte, sizeof(uint64_t)> bytes{};
    os_random(bytes);
    uint64_t seed = 0;
    for (std::byte b : bytes) seed = (seed << 8) | uint64_t(b);
    return seed;
  }());
  return rng;
}

}  // namespace

std::string draw_unique_name(std::string_view prefix) {
  // Both bounds are inclusive, so the indexes run from 0 to 61.
  std::uniform_int_distribution<size_t> pick(0, kNameChars.size() - 1);
  std::string name(prefix);
  for (int i = 0; i < 6; ++i) name.push_back(kNameChars[pick(generator())]);
  return name;
}

}  // namespace qz::platform
