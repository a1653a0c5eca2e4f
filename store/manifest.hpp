// File manifests: the size of one file and the ordered chunks that make it up, as the
// fixed-width little-endian record carried in a checkout's source entries.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "store/object_id.hpp"

namespace qz::store {

struct ChunkRef {
  ObjectId chunk_id;
  uint64_t offset = 0;
  uint32_t raw_len = 0;
};

// How the file was cut into chunks; carried, never read here.
enum class ChunkingStrategy : uint32_t { Fixed = 0, ContentDefined = 1 };

struct FileManifest {
  uint64_t total_size = 0;
  std::array<uint8_t, 32> full_content_hash{};
  ChunkingStrategy strategy = ChunkingStrategy::Fixed;
  std::vector<ChunkRef> chunks;
};

// Throws CoreError::Serialization.
FileManifest decode_manifest(std::span<const std::byte> record);
// The record of a manifest (the inverse of decode_manifest).
std::vector<std::byte> encode_manifest(const FileManifest& manifest);

// Contiguous extents from offset 0 of 1..1048576 bytes each (a single extent may be
// empty) summing to total_size. Throws CoreError::Serialization.
void validate_manifest(const FileManifest& manifest);

}  // namespace qz::store
