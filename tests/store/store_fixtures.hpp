// Small helpers shared by the store's tests: byte buffers, zstd frames, raw chunk files.
#pragma once

#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>

#include "platform/file.hpp"
#include "store/chunk_codec.hpp"
#include "store/chunk_hash.hpp"
#include "store/store_error.hpp"

namespace qz::store::test {

inline Bytes bytes_of(std::string_view text) {
  Bytes out(text.size());
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  return out;
}

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = std::byte(rng());
  return out;
}

inline Bytes zstd_frame(std::span<const std::byte> raw) {
  Bytes out(ZSTD_compressBound(raw.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  out.resize(n);
  return out;
}

// Writes `content` as-is at `path`, creating its folder.
inline void write_raw_file(const std::filesystem::path& path, std::span<const std::byte> content) {
  std::filesystem::create_directories(path.parent_path());
  auto file = platform::File::create_truncate(path);
  file.write_all(content);
}

// A loose chunk file's bytes: "QZCK", tag, raw length, payload.
inline Bytes loose_file(uint8_t tag, uint32_t raw_len, std::span<const std::byte> payload) {
  Bytes out = bytes_of("QZCK");
  out.push_back(std::byte(tag));
  for (int i = 0; i < 4; ++i) out.push_back(std::byte(raw_len >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The message of the StoreError that `f` throws, or "<no error>".
template <typename F>
std::string store_error_of(F&& f) {
  try {
    f();
  } catch (const StoreError& e) {
    return e.message();
  }
  return "<no error>";
}

}  // namespace qz::store::test
