// A revision as the reference server serves it to a checkout: Snapshot streams one
// Source per file, Chunks answers every requested id that the script holds (withheld ids
// are skipped) and may add Blocks nobody asked for.
#pragma once

#include <zstd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "store/chunk_hash.hpp"
#include "store/manifest.hpp"
#include "tests/support/reference_server.hpp"

namespace qz::test {

inline std::string zstd_of(const std::string& raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

inline std::string id_of(const std::string& raw) {
  return store::chunk_hash(std::as_bytes(std::span(raw.data(), raw.size()))).to_hex();
}

inline pb::Block block_of(const std::string& raw, bool zstd) {
  pb::Block block;
  block.set_id(id_of(raw));
  block.set_compression(zstd ? 1 : 0);
  block.set_size(uint32_t(raw.size()));
  block.set_data(zstd ? zstd_of(raw) : raw);
  return block;
}

class RevisionScript {
 public:
  // A file made of `pieces`, each one chunk (a piece listed twice is one chunk used
  // twice); chunks are stored zstd-compressed when `zstd`.
  void add_file(const std::string& path, const std::vector<std::string>& pieces, bool zstd = false,
                bool executable = false) {
    store::FileManifest manifest;
    for (const auto& piece : pieces) {
      manifest.chunks.push_back(
          {store::parse_object_id(id_of(piece)), manifest.total_size, uint32_t(piece.size())});
      manifest.total_size += piece.size();
      if (!chunks_.contains(id_of(piece))) chunks_[id_of(piece)] = block_of(piece, zstd);
    }
    auto record = store::encode_manifest(manifest);
    pb::Source source;
    source.set_path(path);
    source.set_manifest(std::string(reinterpret_cast<const char*>(record.data()), record.size()));
    source.set_executable(executable);
    sources_.push_back(source);
  }
  void add_source(pb::Source source) { sources_.push_back(std::move(source)); }
  // Not answered when requested.
  void withhold(const std::string& raw) { withheld_.insert(id_of(raw)); }
  // Sent after the answers of every Chunks call.
  void also_send(pb::Block block) { extra_.push_back(std::move(block)); }
  // Sent instead of the answers, for the checks of Blocks.
  void send_only(std::vector<pb::Block> blocks) { only_ = std::move(blocks), only_set_ = true; }

  void install(ReferenceServer& server) const {
    auto self = std::make_shared<const RevisionScript>(*this);
    server.stream_items<pb::Source>("Snapshot", sources_);
    server.on("Chunks", [self](ServerCall& call) {
      auto request = call.read<pb::ChunksRequest>();
      call.read_all();
      if (self->only_set_) {
        for (const auto& block : self->only_) call.write(block);
        return grpc::Status::OK;
      }
      for (const auto& id : request->ids()) {
        if (self->withheld_.contains(id)) continue;
        auto it = self->chunks_.find(id);
        if (it != self->chunks_.end()) call.write(it->second);
      }
      for (const auto& block : self->extra_) call.write(block);
      return grpc::Status::OK;
    });
  }

 private:
  std::vector<pb::Source> sources_;
  std::map<std::string, pb::Block> chunks_;
  std::set<std::string> withheld_;
  std::vector<pb::Block> extra_;
  std::vector<pb::Block> only_;
  bool only_set_ = false;
};

}  // namespace qz::test
