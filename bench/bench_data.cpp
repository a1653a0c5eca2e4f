/*
 * Generates the benchmarks' input: buffers of noise or of words, and folder trees filled from
 * them. Sizes and contents come from one small generator whose state is passed by reference, so a
 * fixed seed gives the same files again. The tree builders draw a file's size before its content
 * seed from the same state, so an added or moved draw changes what follows.
 */
#include "bench_data.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/file.hpp"

namespace qz::bench {

namespace fs = std::filesystem;

namespace {
// A state of 0 would stay 0 forever, which is why the fill functions set the seed's lowest bit;
// seeds 6 and 7 thus give the same bytes.
uint64_t next(uint64_t& s) {  // xorshift64*
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 0x2545F4914F6CDD1DULL;
}

void fill_text(std::span<std::byte> out, uint64_t seed) {
  static const char* words[] = {"build ", "runner ", "chunk ", "store ", "manifest ", "job ",
                                "step ",  "cache ",  "log\n",  "0x1f ",  "artifact ", "test "};
  uint64_t s = seed | 1;
  size_t pos = 0;
  while (pos < out.size()) {
    const char* w = words[next(s) % 12];
    size_t n = std::min(std::strlen(w), out.size() - pos);
    std::memcpy(out.data() + pos, w, n);
    pos += n;
  }
}
}  // namespace

void fill_random(std::span<std::byte> out, uint64_t seed) {
  uint64_t s = seed | 1;
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    uint64_t v = next(s);
    std::memcpy(out.data() + i, &v, 8);
  }
  // Up to seven bytes remain, each the low byte of a fresh draw: 13 bytes take one 8-byte copy and
  // five of these.
  for (; i < out.size(); ++i) out[i] = std::byte(next(s));
}

void make_tree(const fs::path& root, uint64_t total_bytes) {
  uint64_t s = 12345;
  uint64_t written = 0;
  std::vector<std::byte> buffer;
  for (uint64_t n = 0; written < total_bytes; ++n) {
    // One in 200 files is large (8-40 MiB), one in 10 medium (128 KiB-2 MiB), the rest
    // small (0-64 KiB).
    uint64_t kind = next(s) % 200;
    uint64_t size = kind == 0   ? (8 << 20) + next(s) % (32 << 20)
                    : kind < 20 ? (128 << 10) + next(s) % (2 << 20)
                                : next(s) % (64 << 10);
    // Cuts the last file so that the sizes add up to exactly total_bytes.
    size = std::min(size, total_bytes - written);
    buffer.resize(size_t(size));
    if (n % 2)
      fill_random(buffer, next(s));
    else
      fill_text(buffer, next(s));
    fs::path dir = root / ("d" + std::to_string(n % 37)) / ("e" + std::to_string(n % 5));
    platform::create_folders(dir);
    auto file = platform::File::create_truncate(dir / ("f" + std::to_string(n) + ".bin"));
    file.write_all(buffer);
    written += size;
  }
}

void make_checkout_tree(const fs::path& root) {
  uint64_t s = 20312;
  std::vector<std::byte> buffer;
  auto write = [&](uint64_t n, uint64_t size) {
    buffer.resize(size_t(size));
    if (n % 2)
      fill_random(buffer, next(s));
    else
      fill_text(buffer, next(s));
    // 41 and 7 share no factor, so the files spread over 287 folders before one repeats.
    fs::path dir = root / ("d" + std::to_string(n % 41)) / ("e" + std::to_string(n % 7));
    platform::create_folders(dir);
    auto file = platform::File::create_truncate(dir / ("f" + std::to_string(n) + ".bin"));
    file.write_all(buffer);
  };
  uint64_t n = 0;
  for (int i = 0; i < 12; ++i) write(n++, 50u << 20);
  for (int i = 0; i < 300; ++i) write(n++, (128u << 10) + next(s) % (1920u << 10));
  for (int i = 0; i < 20000; ++i) write(n++, next(s) % (10u << 10));
}

fs::path env_path(const char* name, const fs::path& fallback) {
  std::optional<std::string> v = qz::platform::env_var(name);
  // A variable set to an empty string counts as unset.
  return v && !v->empty() ? fs::path(*v) : fallback;
}

}  // namespace qz::bench
