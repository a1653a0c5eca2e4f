// Filling a job's empty workspace with the files of the dispatched revision: the
// Snapshot stream names the files, Chunks brings what the repository's store lacks, and
// one blocking task rebuilds the files from the store.
#pragma once

#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "common/blocking_work.hpp"
#include "proto/actions_client.hpp"
#include "proto/messages.hpp"
#include "runner/job/chunk_fetch.hpp"

namespace qz {

// The checkout's two counters of the job's totals, written in place as the checkout
// proceeds, so the values reached stay also when it fails.
struct CheckoutCounts {
  uint64_t bytes_received = 0;  // the raw size of every Block received
  uint64_t bytes_reused = 0;    // the files' total size beyond that (0 when less)
};

// The store is <home>/cache/<repo>. Throws Error "Invalid repository" for a repo that is
// not one safe path component (before anything is created), the store's and the calls'
// errors, "Unsafe path", the manifest errors, the Block checks' errors and those of the
// rebuild. The rebuild runs as a piece of the job's blocking `work`.
boost::asio::awaitable<void> checkout_workspace(std::filesystem::path home,
                                                std::filesystem::path workspace,
                                                proto::ActionsClient client,
                                                proto::Dispatch dispatch, CheckoutCounts& counts,
                                                BlockingWork& work);

}  // namespace qz
