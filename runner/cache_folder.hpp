// The cache folder ("cache" in the home folder, one chunk store per repository) seen as a
// whole: which repositories it holds, and pruning it down to the configured size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

inline constexpr size_t kMaxCacheEntries = 1000;

std::filesystem::path cache_folder(const std::filesystem::path& home);

// An entry's name as UTF-8 text; nothing when the name is not valid text.
std::optional<std::string> cache_entry_name(std::string_view raw_name);

// The names directly in the cache folder, in listing order, at most 1000 of them. Never
// fails: a folder that cannot be listed gives an empty list, and entries that cannot be
// read or whose names are not valid text are left out.
std::vector<std::string> list_cache_entries(const std::filesystem::path& home);

// The size limit in bytes for `max_cache_gb` GiB; the largest value when it overflows.
uint64_t cache_size_limit(uint64_t max_cache_gb);

// Deletes the oldest files (by last-write time; equal times in walk order) until the
// files in the cache folder add up to at most `max_cache_gb` GiB. Links are neither
// followed nor deleted, folders are kept, and files that cannot be deleted are skipped.
// Throws IoError, before anything is deleted, when a file's metadata cannot be read.
// Blocking: run it on the blocking pool.
void prune_cache(std::filesystem::path home, uint64_t max_cache_gb);

}  // namespace qz
