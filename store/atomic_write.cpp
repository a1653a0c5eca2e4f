/*
 * Writes the data under a temporary name and then moves it over the target; control runs from
 * choosing the folder through exclusive creation, write and flush to the replacing move. Names
 * come from a generator local to each call, seeded by a per-thread one, so threads share no
 * generator. The text overload forwards its bytes to the other.
 */
#include "store/atomic_write.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace qz::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNameChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandomChars = 6;
constexpr uint32_t kMaxTries = 65536;
// Tries after which the generator is reseeded from the system's random source.
constexpr uint32_t kReseedBefore = 3;

uint64_t os_random_seed() {
  std::array<std::byte, sizeof(uint64_t)> bytes{};
  platform::os_random(bytes);
  uint64_t seed = 0;
  for (std::byte b : bytes) seed = (seed << 8) | uint64_t(b);
  return seed;
}

// Seeds each call's own generator; seeded once per thread from the system source.
uint64_t next_thread_seed() {
  thread_local std::mt19937_64 seeder(os_random_seed());
  return seeder();
}

std::string random_name(std::mt19937_64& rng) {
  std::uniform_int_distribution<size_t> pick(0, kNameChars.size() - 1);
  std::string name = ".tmp";
  for (size_t i = 0; i < kRandomChars; ++i) name.push_back(kNameChars[pick(rng)]);
  return name;
}

fs::path target_folder(const fs::path& path) {
  fs::path folder = path.parent_path();
  // A bare name such as a.toml has an empty parent, which means the current folder.
  if (folder.empty()) folder = ".";
  if (folder.is_relative()) folder = platform::full_path(folder);
  return folder;
}

// Creates the temporary file exclusively under a fresh random name.
platform::File create_temporary(const fs::path& folder, fs::path& temp_path) {
  std::mt19937_64 rng(next_thread_seed());
  for (uint32_t attempt = 0; attempt < kMaxTries; ++attempt) {
    // Attempts 0 to 2 use the per-thread seed; attempt 3 first draws a fresh one.
    if (attempt == kReseedBefore) rng.seed(os_random_seed());
    temp_path = folder / random_name(rng);
    try {
      return platform::File::create_new(temp_path, /*owner_only=*/true);
    } catch (const IoError& e) {
      // Only a taken name leads to another try; other errors end the loop at once.
      if (e.kind() == std::errc::file_exists) continue;
      throw e.at_path(temp_path);
    }
  }
  throw IoError(std::errc::file_exists, "too many temporary files exist").at_path(folder);
}

}  // namespace

void atomic_write(const fs::path& path, std::span<const std::byte> data) {
  fs::path folder = target_folder(path);
  fs::path temp_path;
  // Stays outside the try block: after a failed creation temp_path may name another writer's file,
  // which must not be removed.
  platform::File file = create_temporary(folder, temp_path);
  try {
    try {
      file.write_all(data);
    } catch (const IoError& e) {
      throw e.at_path(temp_path);
    }
    // Must come before the move, or a crash could leave the target name on incomplete data.
    file.flush();
    platform::replace_file(temp_path, path);
  } catch (...) {
    file = platform::File();  // close before removing
    platform::remove_file_quietly(temp_path);
    throw;
  }
}

void atomic_write(const fs::path& path, std::string_view data) {
  atomic_write(path, std::as_bytes(std::span(data.data(), data.size())));
}

}  // namespace qz::store
