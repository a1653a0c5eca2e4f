#include "runner/job/checkout_files.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "common/error.hpp"
#include "platform/file.hpp"
#include "runner/job/checkout_clash.hpp"
#include "store/chunk_hash.hpp"
#include "store/materialize.hpp"
#include "store/store_error.hpp"

namespace qz {

namespace fs = std::filesystem;

namespace {

Error collision(const fs::path& target) {
  return Error(fmt::format("Checkout collision at {}", store::display_path(target)));
}

template <typename F>
auto as_store_io(F&& f) {
  try {
    return f();
  } catch (const IoError& e) {
    throw store::StoreError(e);
  }
}

// One file exactly as the list order would rebuild it: the existence test, then
// materialize_file, then the permission.
void checkout_one_in_order(const store::ChunkStore& store, const CheckoutFile& file) {
  if (platform::metadata_readable(file.target)) throw collision(file.target);
  store::materialize_file(store, file.manifest, file.target);
  as_store_io([&] { platform::set_executable(file.target, file.executable); });
}

// Creates the target, which must not exist; nothing when only a dangling link is there
// (the existence test follows links, so it is no collision: the caller writes through it).
std::optional<platform::File> create_target(const CheckoutFile& file) {
  try {
    return platform::File::create_exclusive(file.target, file.executable);
  } catch (const IoError& e) {
    if (e.kind() != std::errc::file_exists) throw store::StoreError(e);
    if (platform::metadata_readable(file.target)) throw collision(file.target);
    return std::nullopt;
  }
}

// One file whose folder exists and whose chunks were found present. The exclusive
// creation is the existence test; a single chunk is read before the file is created.
void rebuild_file(const store::ChunkStore& store, const CheckoutFile& file,
                  store::ChunkReaders& readers) {
  const auto& chunks = file.manifest.chunks;
  if (chunks.size() == 1) {
    std::span<const std::byte> data;
    try {
      data = readers.local().read(store, chunks[0]);
    } catch (...) {
      if (platform::metadata_readable(file.target)) throw collision(file.target);
      throw;
    }
    std::optional<platform::File> out = create_target(file);
    if (!out) return checkout_one_in_order(store, file);
    as_store_io([&] {
      out->write_all(data);
      out->close();
    });
    return;
  }
  std::optional<platform::File> out = create_target(file);
  if (!out) return checkout_one_in_order(store, file);
  store::write_file_content(store, file.manifest, *out, readers);
  as_store_io([&] { out->close(); });
}

// The first index in [0, end) whose manifest is invalid or names a chunk the store
// lacks, with that error; checked on the pool, reported in list order.
size_t first_missing(const store::ChunkStore& store, const std::vector<CheckoutFile>& files,
                     size_t end) {
  std::vector<char> bad(end, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, end, 64), [&](const auto& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      try {
        store::ensure_chunks_present(store, files[i].manifest);
      } catch (const Error&) {
        bad[i] = 1;
      }
    }
  });
  return size_t(std::find(bad.begin(), bad.end(), 1) - bad.begin());
}

// Creates the folders of files [0, end), each once, in list order; the index of the first
// file whose folder cannot be made, or end.
size_t make_folders(const std::vector<CheckoutFile>& files, size_t end) {
  std::unordered_set<std::string_view> made;
  for (size_t i = 0; i < end; ++i) {
    std::string_view path = files[i].target.native();
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    std::string_view folder = path.substr(0, slash);
    if (made.contains(folder)) continue;
    try {
      platform::create_folders(fs::path(folder));
    } catch (const IoError&) {
      return i;
    }
    made.insert(folder);
  }
  return end;
}

// Rebuilds files [0, end) on the pool, largest first; throws the error of the failed
// file earliest in the list.
void rebuild_in_parallel(const store::ChunkStore& store, const std::vector<CheckoutFile>& files,
                         size_t end) {
  std::vector<size_t> order(end);
  std::iota(order.begin(), order.end(), size_t(0));
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    uint64_t sa = files[a].manifest.total_size, sb = files[b].manifest.total_size;
    return sa != sb ? sa > sb : a < b;
  });
  std::vector<std::exception_ptr> errors(end);
  std::atomic<bool> failed{false};
  std::atomic<size_t> next{0};
  store::ChunkReaders readers;
  // Every runner takes the next largest file until none is left; a large file's chunk
  // jobs are picked up by runners that have run out of files.
  size_t runners = size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, runners, 1),
      [&](const tbb::blocked_range<size_t>&) {
        store::SerialHashScope serial_hash;
        while (!failed.load(std::memory_order_relaxed)) {
          size_t k = next.fetch_add(1, std::memory_order_relaxed);
          if (k >= end) return;
          size_t i = order[k];
          try {
            rebuild_file(store, files[i], readers);
          } catch (...) {
            errors[i] = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
          }
        }
      },
      tbb::simple_partitioner());
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

}  // namespace

void checkout_files(const store::ChunkStore& store, const std::vector<CheckoutFile>& files) {
  std::vector<const fs::path*> targets(files.size());
  for (size_t i = 0; i < files.size(); ++i) targets[i] = &files[i].target;
  // Everything before `fast_end` is known to be free of clashes and missing chunks.
  size_t fast_end = first_clash(targets);
  fast_end = first_missing(store, files, fast_end);
  fast_end = make_folders(files, fast_end);
  rebuild_in_parallel(store, files, fast_end);
  // From the first file that is bound to fail on, one at a time exactly in list order.
  for (size_t i = fast_end; i < files.size(); ++i) checkout_one_in_order(store, files[i]);
}

}  // namespace qz
