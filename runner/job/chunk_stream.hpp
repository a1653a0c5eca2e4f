// Reading one Chunks stream: every Block checked and handed to the store, in stream order.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "proto/messages.hpp"
#include "proto/response_stream.hpp"
#include "store/chunk_store.hpp"

namespace qz {

// Reads `stream` to its end, checks each Block (its id, the compression code's range,
// the codec) and stores it with put_chunk, adding its raw size to `counted` once it is
// stored. The first failure in stream order is thrown, a refused or unstorable Block or
// the stream's error, after every Block before it has been stored and counted. (Valid
// chunks that came shortly after the failing one may be stored too, uncounted.)
//
// Once `stop` is set (by another task on the same executor) no further Block is handed
// over and the reading ends at once, leaving `counted` where it is: the caller no longer
// wants this stream's outcome.
boost::asio::awaitable<void> receive_blocks(proto::ResponseStream<proto::Block>& stream,
                                            std::shared_ptr<const store::ChunkStore> store,
                                            uint64_t& counted, const bool& stop);

}  // namespace qz
