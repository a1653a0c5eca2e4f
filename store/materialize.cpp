/*
 * Rebuilds a file from the chunks its manifest lists. The manifest is validated and its chunks are
 * made present first, then the target is created and filled, either by one plain write or by
 * parallel writes at each chunk's offset. Parallel jobs share the file, a failure flag and a list
 * of error slots, and each takes its reader from the per-thread set. I/O errors raised on the way
 * are converted to StoreError.
 */
#include "store/materialize.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "platform/file.hpp"
#include "store/chunk_hash.hpp"
#include "store/store_error.hpp"

namespace qz::store {

namespace fs = std::filesystem;

void ensure_chunks_present(const ChunkStore& store, const FileManifest& manifest,
                           const FetchChunks& fetch) {
  try {
    // Comes before any lookup or fetch, so a malformed manifest costs no transfer; the later
    // writes rely on the offsets checked here.
    validate_manifest(manifest);
  } catch (const CoreError& e) {
    throw StoreError(e);
  }
  std::vector<ObjectId> missing;
  for (const ChunkRef& ref : manifest.chunks)
    if (!has_chunk(store, ref.chunk_id)) missing.push_back(ref.chunk_id);
  if (missing.empty()) return;
  if (missing.size() > 1) {
    // A manifest may name the same chunk several times. Sorting brings duplicates together for
    // unique and puts the smallest id in front: B, A, B becomes A, B.
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  }
  if (!fetch) throw StoreError::missing_chunk(missing.front());
  fetch(missing, store);
  // A fetch that returns normally is not taken as proof; each id is looked up again before the
  // rebuild goes on.
  for (const ObjectId& id : missing)
    if (!has_chunk(store, id)) throw StoreError::missing_chunk(id);
}

Bytes read_chunk_for_ref(const ChunkStore& store, const ChunkRef& ref) {
  Bytes data = get_chunk(store, ref.chunk_id);
  if (data.size() != ref.raw_len)
    throw StoreError::corrupt_object("Chunk length differs from manifest");
  return data;
}

void make_writable(const fs::path& path) noexcept {
  try {
    if (platform::is_symlink(path) || !platform::metadata_readable(path)) return;
    if (platform::is_readonly(path)) platform::set_readonly(path, false);
  } catch (...) {
  }
}

namespace {

void write_chunk_at(platform::File& file, std::span<const std::byte> data, uint64_t offset) {
  // A write may take fewer bytes than offered, so the rest is retried further on: 100 bytes at
  // offset 500 with 60 written leaves 40 for offset 560. A count of 0 is an error, since the loop
  // would otherwise never end.
  while (!data.empty()) {
    size_t n = file.write_at(data, offset);
    if (n == 0) throw IoError(std::errc::io_error, "seek_write returned 0");
    data = data.subspan(n);
    offset += n;
  }
}

// Runs `f` and rewraps an IoError alone; any other exception passes through unchanged.
template <typename F>
void as_store_io(F&& f) {
  try {
    f();
  } catch (const IoError& e) {
    throw StoreError(e);
  }
}

}  // namespace

void write_file_content(const ChunkStore& store, const FileManifest& manifest, platform::File& file,
                        ChunkReaders& readers) {
  const auto& chunks = manifest.chunks;
  if (chunks.size() <= 1) {
    // No chunks means an empty file, which the freshly truncated one already is.
    if (chunks.empty()) return;
    std::span<const std::byte> data = readers.local().read(store, chunks[0]);
    as_store_io([&] { file.write_all(data); });
    return;
  }
  as_store_io([&] { file.set_size(manifest.total_size); });

  // One job per chunk; once any job has failed, no further chunk is started, and the
  // error of the failed chunk earliest in the list is the one reported.
  std::vector<std::exception_ptr> errors(chunks.size());
  // Relaxed order is enough: the flag merely stops further work and does not publish the error
  // slots.
  std::atomic<bool> failed{false};
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, chunks.size(), 1),
      [&](const tbb::blocked_range<size_t>& range) {
        SerialHashScope serial_hash;
        ChunkReader& reader = readers.local();
        for (size_t i = range.begin(); i != range.end(); ++i) {
          if (failed.load(std::memory_order_relaxed)) return;
          try {
            std::span<const std::byte> data = reader.read(store, chunks[i]);
            as_store_io([&] { write_chunk_at(file, data, chunks[i].offset); });
          } catch (...) {
            errors[i] = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
            return;
          }
        }
      },
      tbb::simple_partitioner());
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

void materialize_file(const ChunkStore& store, const FileManifest& manifest, const fs::path& target,
                      const FetchChunks& fetch) {
  ensure_chunks_present(store, manifest, fetch);
  if (target.has_parent_path())
    as_store_io([&] { platform::create_folders(target.parent_path()); });
  // Must happen before the file is opened, as an existing read-only target would refuse to be
  // opened for writing.
  make_writable(target);

  ChunkReaders readers;
  if (manifest.chunks.size() == 1) {
    // The chunk is read before the file is created: a damaged chunk creates nothing.
    std::span<const std::byte> data = readers.local().read(store, manifest.chunks[0]);
    as_store_io([&] {
      platform::File file = platform::File::create_truncate(target);
      file.write_all(data);
      file.close();
    });
    return;
  }
  platform::File file;
  as_store_io([&] { file = platform::File::create_truncate(target); });
  write_file_content(store, manifest, file, readers);
  // Closed explicitly, so that an IoError from closing reaches the caller as a StoreError.
  as_store_io([&] { file.close(); });
}

}  // namespace qz::store
