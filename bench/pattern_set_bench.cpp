// 128 glob patterns matched against 100 000 relative paths: the compiled pattern set next
// to testing the same patterns one at a time, printed as a ratio at the end.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runner/job/glob_regex.hpp"
#include "runner/job/pattern_set.hpp"

namespace {

// 128 patterns are 16 rounds of the eight forms below.
constexpr size_t kPatterns = 128;
constexpr size_t kPaths = 100000;

// A job's worth of artifact, cache and report patterns in the forms jobs write them.
const std::vector<std::string>& patterns() {
  // Built on the first call and then shared, so both benchmarks get the same patterns in the same
  // order.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    const char* exts[] = {"xml", "json", "log", "bin", "so", "a", "o", "txt"};
    for (size_t i = 0; out.size() < kPatterns; ++i) {
      std::string n = std::to_string(i);
      switch (i % 8) {
        case 0:
          out.push_back("**/TEST-*" + n + ".xml");
          break;
        case 1:
          out.push_back("build/out" + n + "/**");
          break;
        case 2:
          out.push_back("*." + std::string(exts[i % 8]) + n);
          break;
        case 3:
          out.push_back("reports/{unit,integration}-" + n + "/*.xml");
          break;
        case 4:
          out.push_back("target/release/deps/lib[a-m]*" + n + ".rlib");
          break;
        case 5:
          out.push_back("**/coverage" + n + "/lcov.info");
          break;
        case 6:
          out.push_back("dist/*-" + n + ".{tar.gz,zip}");
          break;
        case 7:
          out.push_back("module" + n + "/**/*.metrics.json");
          break;
      }
    }
    return out;
  }();
  return list;
}

// Paths shaped like a build tree's; a few in a hundred match some pattern.
const std::vector<std::string>& paths() {
  static const std::vector<std::string> list = [] {
    // The fixed seed and plain remainders, rather than a library distribution whose results may
    // differ between implementations, keep the paths the same from run to run.
    std::mt19937_64 rng(7);
    const char* tops[] = {"src", "build", "reports", "target/release/deps", "dist", "module"};
    const char* exts[] = {"c", "h", "o", "xml", "json", "log", "rlib", "zip"};
    std::vector<std::string> out;
    out.reserve(kPaths);
    for (size_t i = 0; i < kPaths; ++i) {
      std::string p = tops[rng() % 6];
      // Folder numbers run to 255 while the patterns' stop at 127, so most folders miss: of the
      // 256 build/outN names, just the 16 with N = 1, 9, ... 121 have a pattern of their own.
      if (p == "build") p += "/out" + std::to_string(rng() % 256);
      if (p == "module") p += std::to_string(rng() % 256);
      for (int depth = int(rng() % 4); depth > 0; --depth) p += "/dir" + std::to_string(rng() % 50);
      p += "/file" + std::to_string(rng() % 1000) + "." + exts[rng() % 8];
      out.push_back(std::move(p));
    }
    return out;
  }();
  return list;
}

void BM_PatternSet(benchmark::State& state) {
  // Compiled ahead of the loop, so the time is that of matching alone and not of building the set.
  qz::PatternSet set = qz::build_pattern_set(patterns());
  size_t hits = 0;
  for (auto _ : state) {
    // Reset on each iteration, so the counter holds the hits of one pass over the paths, however
    // many iterations run.
    hits = 0;
    for (const auto& path : paths()) hits += set.matches(path);
  }
  state.counters["matching_paths"] = double(hits);
}

void BM_OneAtATime(benchmark::State& state) {
  // RE2 objects can't be copied or moved, so the vector holds pointers to them.
  std::vector<std::unique_ptr<RE2>> singles;
  for (const auto& p : patterns()) {
    singles.push_back(std::make_unique<RE2>(qz::glob_to_regex(p), qz::glob_regex_options()));
  }
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& path : paths()) {
      for (const auto& re : singles) {
        if (RE2::FullMatch(path, *re)) {
          ++hits;
          // Stops at the first match, so a path counts once even if several patterns fit. A path
          // that fits none costs all 128 tests.
          break;
        }
      }
    }
  }
  state.counters["matching_paths"] = double(hits);
}

// The closing lines in main print these times as ms without converting them, so both benchmarks
// must keep the millisecond unit.
BENCHMARK(BM_PatternSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneAtATime)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time per iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the benchmark function's name, which main looks up literally; a renamed benchmark
  // must be renamed there too.
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median, reported after the single runs, is the figure kept.
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // A later run of the same function overwrites the earlier one, which is how the median
      // replaces the single repetitions.
      times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    // The base class prints the usual table; without this call just the closing lines would
    // appear.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto set = reporter.times.find("BM_PatternSet"), one = reporter.times.find("BM_OneAtATime");
  // Either entry is absent when a filter leaves its benchmark out, and then no ratio is printed.
  // The ratio is single time over set time: 50 ms against 2 ms prints 25.0x.
  if (set != reporter.times.end() && one != reporter.times.end() && set->second > 0) {
    std::printf("%zu patterns x %zu paths: set %.1f ms, one at a time %.1f ms, ratio %.1fx\n",
                kPatterns, kPaths, set->second, one->second, one->second / set->second);
    std::printf("summary set_ms=%.2f one_ms=%.2f ratio=%.2f\n", set->second, one->second,
                one->second / set->second);
  }
  benchmark::Shutdown();
  return 0;
}
