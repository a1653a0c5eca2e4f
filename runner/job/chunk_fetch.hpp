// Asking the server for the chunks a checkout lacks: Chunks calls of at most 4096 ids,
// several of them in flight at once, with the outcome of making them one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/actions_client.hpp"
#include "store/chunk_store.hpp"

namespace qz {

// Ids per Chunks call at most.
inline constexpr size_t kChunksBatch = 4096;
// Chunks calls in flight at once at most: one stream alone does not fill the channel.
inline constexpr size_t kChunksCallsInFlight = 4;

// Cuts `ids` into consecutive batches of kChunksBatch (the last one shorter), asks for
// each with one Chunks call carrying `lease`, and stores what the streams bring
// (receive_blocks). Up to `in_flight` calls run at once, started in batch order; the
// outcome is that of the calls made one after the other:
// - the error thrown is the first one in batch order (and within a batch, in stream
//   order), whichever call happens to fail first;
// - `received` grows by the raw size of every Block before that error, batch by batch
//   in order; Blocks of later batches are not counted (they may be stored);
// - once an error is known no further call starts, and the calls of later batches still
//   running are cancelled; earlier ones run to their ends, as their errors come first.
// Must run on an executor that runs one handler at a time (a job's strand); the calls
// share its state without locks. Cancelling it cancels every call, and it returns only
// once all of them have ended.
boost::asio::awaitable<void> fetch_chunks(const proto::ActionsClient& client,
                                          const std::string& lease,
                                          std::shared_ptr<const store::ChunkStore> store,
                                          std::vector<std::string> ids, uint64_t& received,
                                          size_t in_flight = kChunksCallsInFlight);

}  // namespace qz
