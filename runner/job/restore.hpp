// Writing the files the server restores for a job (cached outputs, outputs of the jobs
// it depends on) into its workspace.
#pragma once

#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "common/blocking_work.hpp"
#include "proto/actions_client.hpp"
#include "proto/messages.hpp"

namespace qz {

// One Restore call; each run of pieces up to one with `eof` is one file, named by its
// first piece and appended to in stream order. Returns the bytes written. Throws "Unsafe
// path", "Cached output conflicts with source {path}" when anything exists where a file
// starts, "Incomplete cache entry" when the stream ends inside a file, and the call's
// and the file system's errors. The existence test runs in the calling task; creating
// folders and files, writing and closing run on the blocking pool as pieces of the job's
// blocking `work`.
boost::asio::awaitable<uint64_t> restore_outputs(proto::ActionsClient client,
                                                 std::filesystem::path workspace,
                                                 proto::Dispatch dispatch, BlockingWork& work);

}  // namespace qz
