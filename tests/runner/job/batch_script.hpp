// Chunks calls answered batch by batch: the ids a fetch asks for are "id-" and their
// index, so each call's first id tells which batch of kChunksBatch it is, and each batch
// gets an answer of its own.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runner/job/chunk_fetch.hpp"
#include "tests/runner/job/revision_script.hpp"
#include "tests/support/reference_server.hpp"

namespace qz::test {

// `count` ids in batch order.
inline std::vector<std::string> batch_ids(size_t count) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "id-%08zu", i);
    ids.push_back(text);
  }
  return ids;
}

// `n` valid Blocks of batch `batch`; the i-th holds 10 + i raw bytes.
inline std::vector<pb::Block> good_blocks(size_t batch, size_t n) {
  std::vector<pb::Block> blocks;
  for (size_t i = 0; i < n; ++i) {
    std::string raw = "batch " + std::to_string(batch) + " block " + std::to_string(i);
    raw.resize(10 + i, char('a' + i % 26));
    blocks.push_back(block_of(raw, i % 2 == 1));
  }
  return blocks;
}

inline uint64_t raw_size(const std::vector<pb::Block>& blocks, size_t first_n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < first_n && i < blocks.size(); ++i) sum += blocks[i].size();
  return sum;
}

// Routes every Chunks call to the handler of its batch.
inline void answer_batches(ReferenceServer& server, std::vector<Handler> per_batch) {
  server.on("Chunks", [per_batch = std::move(per_batch)](ServerCall& call) {
    auto request = call.read<pb::ChunksRequest>();
    call.read_all();
    if (!request || request->ids_size() == 0)
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no ids");
    size_t batch = std::stoul(request->ids(0).substr(3)) / kChunksBatch;
    if (batch >= per_batch.size())
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown batch");
    return per_batch[batch](call);
  });
}

}  // namespace qz::test
