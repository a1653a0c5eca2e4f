// chunk_hash over 1 GiB in 1 MiB chunks. QZ_BENCH_DATA names the file to hash (the
// side-by-side script gives b3sum the same file); without it random bytes are used.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_data.hpp"
#include "blake3.h"
#include "platform/file.hpp"
#include "store/chunk_hash.hpp"

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kTotal = size_t(1) << 30;

std::span<const std::byte> input() {
  static std::vector<std::byte> random;
  static qz::platform::MappedFile mapped;
  static std::span<const std::byte> bytes = [] {
    auto path = qz::bench::env_path("QZ_BENCH_DATA", {});
    if (!path.empty()) {
      mapped = qz::platform::MappedFile(path);
      return mapped.bytes();
    }
    random.resize(kTotal);
    qz::bench::fill_random(random, 1);
    return std::span<const std::byte>(random);
  }();
  return bytes;
}

void BM_ChunkHash1GiB(benchmark::State& state) {
  auto data = input();
  for (auto _ : state) {
    for (size_t off = 0; off < data.size(); off += kChunk) {
      auto id = qz::store::chunk_hash(data.subspan(off, std::min(kChunk, data.size() - off)));
      benchmark::DoNotOptimize(id);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_ChunkHash1GiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same bytes through the library's serial hasher, for reference.
void BM_Blake3Serial1GiB(benchmark::State& state) {
  auto data = input();
  for (auto _ : state) {
    for (size_t off = 0; off < data.size(); off += kChunk) {
      blake3_hasher h;
      blake3_hasher_init(&h);
      blake3_hasher_update(&h, data.data() + off, std::min(kChunk, data.size() - off));
      uint8_t out[32];
      blake3_hasher_finalize(&h, out, 32);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Blake3Serial1GiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
