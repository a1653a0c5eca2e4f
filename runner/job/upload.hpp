// Streaming a job's output files to the server: a reader turns the listed files into
// pieces of at most 1 MiB and the Upload call sends them, both at once, coupled by a
// bounded queue.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/actions_client.hpp"
#include "proto/output_piece.hpp"
#include "proto/request_queue.hpp"
#include "runner/job/outputs.hpp"

namespace qz {

namespace asio = boost::asio;

using OutputQueue = proto::RequestQueue<proto::OutputPiece>;

inline constexpr size_t kUploadPieceBytes = 1048576;
inline constexpr size_t kUploadQueueCapacity = 4;
// Piece buffers kept for reuse: the queue, the reader's and the call's own, and what the
// transport still holds.
inline constexpr size_t kUploadBuffersKept = 16;

// Reads every listed file in pieces of at most 1 MiB and queues them, `eof` on each
// file's last piece (an empty file is one empty piece with `eof`). A file's length is
// taken when it is opened: bytes appended later are not sent, and a file that ends
// sooner fails with "early eof". Ends the request stream after the last file. Opening,
// metadata and reads run on the blocking pool. Pieces are read into buffers of a pool of
// the reader's own that come back to it once the transport has sent them.
asio::awaitable<void> read_output_files(const std::vector<OutputFile>& listing,
                                        const std::string& lease, OutputQueue& queue);

// Runs the reader and the Upload call over `queue` at once; the first error of either
// ends both (the other half is dropped where it stands).
asio::awaitable<void> upload_outputs(const proto::ActionsClient& client,
                                     const std::vector<OutputFile>& listing,
                                     const std::string& lease, std::shared_ptr<OutputQueue> queue);

}  // namespace qz
