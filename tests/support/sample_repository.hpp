// A repository revision as a build server holds it: each file's manifest (served by
// Snapshot) and the chunks the manifests name (served by Chunks), zstd-compressed where
// that makes them smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/reference_server.hpp"

namespace qz::test {

struct SampleFile {
  std::string path;
  std::string content;
  bool executable = false;
};

struct SampleRepository {
  std::vector<pb::Source> sources;          // in the order of the files given
  std::map<std::string, pb::Block> blocks;  // by chunk id
  uint64_t total_size = 0;                  // the sizes of all files
  uint64_t distinct_size = 0;               // the raw sizes of the distinct chunks
};

// Cuts every file into chunks of `chunk_size` bytes (an empty file into one empty chunk).
SampleRepository build_sample_repository(const std::vector<SampleFile>& files,
                                         size_t chunk_size = size_t(1) << 20);

// Installs Snapshot (every source, whatever the lease) and Chunks (every requested block
// the repository holds) on `server`.
void serve_repository(ReferenceServer& server, std::shared_ptr<const SampleRepository> repository);

}  // namespace qz::test
