// Warm rebuild of a tree of mixed file sizes (1 GiB by default) from the chunk store:
// every file is cut into 1 MiB chunks and stored once (zstd where it shrinks the chunk),
// then each iteration rebuilds the whole tree into a fresh folder with materialize_file.
// QZ_BENCH_TREE and QZ_BENCH_WORK name the source tree and the work folder (the tree is
// generated when missing); QZ_BENCH_TREE_MB sets the size of a generated tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "platform/environment.hpp"
#include "platform/file.hpp"
#include "store/chunk_hash.hpp"
#include "store/chunk_store.hpp"
#include "store/materialize.hpp"
#include "store_input.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::store;

struct Tree {
  fs::path work;
  ChunkStore store;
  std::vector<std::pair<fs::path, FileManifest>> files;  // relative path, manifest
  uint64_t bytes = 0;
};

Tree& tree() {
  static Tree t = [] {
    Tree t;
    t.work = qz::bench::env_path("QZ_BENCH_WORK", fs::temp_directory_path() / "qz-rebuild-bench");
    fs::path src = qz::bench::env_path("QZ_BENCH_TREE", t.work / "tree");
    if (!fs::exists(src)) {
      std::optional<std::string> mb = qz::platform::env_var("QZ_BENCH_TREE_MB");
      qz::bench::make_tree(src, uint64_t(mb ? std::atoll(mb->c_str()) : 1024) << 20);
    }
    t.store = open_store(t.work / "store");
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
      if (!entry.is_regular_file()) continue;
      t.files.emplace_back(fs::relative(entry.path(), src),
                           qz::bench::store_file(t.store, entry.path()));
      t.bytes += t.files.back().second.total_size;
    }
    return t;
  }();
  return t;
}

void BM_WarmRebuild(benchmark::State& state) {
  Tree& t = tree();
  fs::path out = t.work / "out";
  // One untimed rebuild warms the page cache of the store's files.
  fs::remove_all(out);
  for (const auto& [rel, m] : t.files) materialize_file(t.store, m, out / rel);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    for (const auto& [rel, m] : t.files) materialize_file(t.store, m, out / rel);
  }
  fs::remove_all(out);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.bytes));
  state.counters["files"] = double(t.files.size());
}
BENCHMARK(BM_WarmRebuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
