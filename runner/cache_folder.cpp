#include "runner/cache_folder.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "common/utf8.hpp"
#include "platform/os_error.hpp"

namespace qz {

namespace fs = std::filesystem;

fs::path cache_folder(const fs::path& home) { return home / "cache"; }

std::optional<std::string> cache_entry_name(std::string_view raw_name) {
  if (!is_valid_utf8(raw_name)) return std::nullopt;
  return std::string(raw_name);
}

std::vector<std::string> list_cache_entries(const fs::path& home) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(cache_folder(home), ec);
  // A listing error ends the iterator, so a folder that keeps failing still ends here.
  for (; !ec && it != fs::directory_iterator() && names.size() < kMaxCacheEntries;
       it.increment(ec)) {
    if (auto name = cache_entry_name(it->path().filename().native())) {
      names.push_back(std::move(*name));
    }
  }
  return names;
}

uint64_t cache_size_limit(uint64_t max_cache_gb) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return max_cache_gb > (kMax >> 30) ? kMax : max_cache_gb << 30;
}

namespace {

struct PruneRecord {
  // Last-write time in 100-nanosecond intervals, so that files whose times differ by
  // less than that compare equal and keep their walk order.
  int64_t last_write;
  uint64_t size;
  fs::path path;
};

using FileTicks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

PruneRecord read_record(const fs::directory_entry& entry) {
  std::error_code ec;
  uint64_t size = entry.file_size(ec);
  if (ec) throw IoError(ec).at_path(entry.path());
  fs::file_time_type time = entry.last_write_time(ec);
  if (ec) throw IoError(ec).at_path(entry.path());
  return {std::chrono::floor<FileTicks>(time.time_since_epoch()).count(), size, entry.path()};
}

// Every regular file under `root`, depth first, each folder in listing order. Links are
// not followed; folders and entries that cannot be read are skipped.
std::vector<PruneRecord> walk_files(const fs::path& root) {
  std::vector<PruneRecord> records;
  std::vector<fs::directory_iterator> stack;
  std::error_code ec;
  fs::directory_iterator first(root, ec);
  if (!ec) stack.push_back(std::move(first));
  while (!stack.empty()) {
    if (stack.back() == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    fs::directory_entry entry = *stack.back();
    // On an error the iterator becomes the end, and the walk goes on one level up.
    stack.back().increment(ec);
    // The type comes from the listing where it tells it; an entry whose type cannot be
    // found out is skipped. Its metadata, read next, must be readable.
    std::error_code type_error;
    if (entry.is_symlink(type_error) || type_error) continue;
    if (entry.is_directory(type_error)) {
      fs::directory_iterator sub(entry.path(), ec);
      if (!ec) stack.push_back(std::move(sub));
      continue;
    }
    if (!type_error && entry.is_regular_file(type_error) && !type_error) {
      records.push_back(read_record(entry));
    }
  }
  return records;
}

}  // namespace

void prune_cache(fs::path home, uint64_t max_cache_gb) {
  const uint64_t limit = cache_size_limit(max_cache_gb);
  std::vector<PruneRecord> records = walk_files(cache_folder(home));
  uint64_t total = 0;
  for (const auto& r : records) total += r.size;
  // Oldest first; equal times keep the walk's order (the records are in walk order).
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::pair(records[a].last_write, a) < std::pair(records[b].last_write, b);
  });
  for (size_t i : order) {
    const PruneRecord& r = records[i];
    if (total <= limit) break;
    // A file that is gone or cannot be deleted keeps its share of the total, so newer
    // files go in its place.
    std::error_code ec;
    if (fs::remove(r.path, ec) && !ec) total -= r.size;
  }
}

}  // namespace qz
