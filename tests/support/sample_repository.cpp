/*
 * Builds an in-memory repository from plain file contents and serves it through two handlers. Each
 * file is cut into chunks whose hashes go into its manifest, while the chunk bytes go into a map
 * keyed by the hash in hex. A client can thus read the manifests from Snapshot and ask Chunks for
 * the ids they name.
 */
#include "tests/support/sample_repository.hpp"

#include <zstd.h>

#include <span>

#include "store/chunk_hash.hpp"
#include "store/manifest.hpp"

namespace qz::test {

namespace {

// `size` is the raw length even when the data is compressed. Compression is marked only if the
// result is strictly smaller, so an empty piece is stored raw.
pb::Block make_block(const std::string& piece, const std::string& id) {
  pb::Block block;
  block.set_id(id);
  block.set_size(static_cast<uint32_t>(piece.size()));
  std::string packed(ZSTD_compressBound(piece.size()), '\0');
  size_t n = ZSTD_compress(packed.data(), packed.size(), piece.data(), piece.size(), 3);
  if (!ZSTD_isError(n) && n < piece.size()) {
    packed.resize(n);
    block.set_compression(1);
    block.set_data(packed);
  } else {
    block.set_data(piece);
  }
  return block;
}

}  // namespace

SampleRepository build_sample_repository(const std::vector<SampleFile>& files, size_t chunk_size) {
  SampleRepository repo;
  for (const auto& file : files) {
    store::FileManifest manifest;
    manifest.total_size = file.content.size();
    size_t offset = 0;
    // The body runs before the test, which gives an empty file its one empty chunk. With
    // `chunk_size` 4, ten bytes become chunks at offsets 0, 4 and 8 with sizes 4, 4 and 2.
    do {
      std::string piece = file.content.substr(offset, chunk_size);
      auto bytes = std::as_bytes(std::span(piece.data(), piece.size()));
      store::ChunkRef ref{store::chunk_hash(bytes), offset, static_cast<uint32_t>(piece.size())};
      manifest.chunks.push_back(ref);
      std::string id = ref.chunk_id.to_hex();
      // A chunk seen before, in this file or an earlier one, is still listed in the manifest but
      // stored and counted in `distinct_size` once.
      if (!repo.blocks.count(id)) {
        repo.blocks[id] = make_block(piece, id);
        repo.distinct_size += piece.size();
      }
      offset += piece.size();
    } while (offset < file.content.size());
    auto record = store::encode_manifest(manifest);
    pb::Source source;
    source.set_path(file.path);
    source.set_manifest(std::string(reinterpret_cast<const char*>(record.data()), record.size()));
    source.set_executable(file.executable);
    repo.sources.push_back(source);
    repo.total_size += file.content.size();
  }
  return repo;
}

void serve_repository(ReferenceServer& server, std::shared_ptr<const SampleRepository> repository) {
  // Each handler captures its own shared pointer, so the repository lives as long as the handlers
  // do.
  server.on("Snapshot", [repository](ServerCall& call) {
    call.read_all();
    for (const auto& source : repository->sources)
      if (!call.write(source)) break;
    return grpc::Status::OK;
  });
  server.on("Chunks", [repository](ServerCall& call) {
    while (auto request = call.read<pb::ChunksRequest>()) {
      for (const auto& id : request->ids()) {
        auto found = repository->blocks.find(id);
        // An id the repository does not hold is passed over without an error; a failed write ends
        // the call.
        if (found != repository->blocks.end() && !call.write(found->second))
          return grpc::Status::OK;
      }
    }
    return grpc::Status::OK;
  });
}

}  // namespace qz::test
