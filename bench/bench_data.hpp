// Inputs of the store's benchmarks: a mapped data file and a generated tree of files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace qz::bench {

// Fills `out` with fast pseudo-random bytes.
void fill_random(std::span<std::byte> out, uint64_t seed);

// Creates about `total_bytes` of files of mixed sizes under `root` (many small, some
// medium, a few large; half of them compressible text), deterministically.
void make_tree(const std::filesystem::path& root, uint64_t total_bytes);

// The checkout benchmark's tree of about 1 GiB in 20,312 files: 12 of 50 MiB, 300 of
// 128 KiB-2 MiB and 20,000 of at most 10 KiB, every other file compressible text.
void make_checkout_tree(const std::filesystem::path& root);

// The folder named by an environment variable, or `fallback`.
std::filesystem::path env_path(const char* name, const std::filesystem::path& fallback);

}  // namespace qz::bench
