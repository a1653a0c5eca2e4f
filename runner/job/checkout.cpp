#include "runner/job/checkout.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "runner/job/checkout_files.hpp"
#include "runner/job/chunk_fetch.hpp"
#include "runner/job/safe_join.hpp"
#include "store/chunk_store.hpp"
#include "store/manifest.hpp"
#include "store/safe_component.hpp"

namespace qz {

namespace fs = std::filesystem;

namespace {

std::span<const std::byte> as_bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

struct Revision {
  std::vector<CheckoutFile> files;
  std::unordered_set<store::ObjectId> missing;
  uint64_t total = 0;
};

// Reads the whole Snapshot stream: every path made safe, every manifest decoded and
// validated, the chunks the store lacks collected once each.
asio::awaitable<Revision> read_snapshot(const proto::ActionsClient& client,
                                        const std::string& lease, const store::ChunkStore& store,
                                        const fs::path& workspace) {
  Revision revision;
  // The store is asked once per distinct id; a repeated id has the same answer.
  std::unordered_map<store::ObjectId, bool> present;
  auto stream = co_await client.Snapshot({lease});
  while (auto source = co_await stream.next()) {
    CheckoutFile file;
    file.target = safe_join(workspace, source->path);
    file.manifest = store::decode_manifest(as_bytes(source->manifest));
    store::validate_manifest(file.manifest);
    for (const store::ChunkRef& ref : file.manifest.chunks) {
      auto [it, added] = present.try_emplace(ref.chunk_id, false);
      if (added) it->second = store::has_chunk(store, ref.chunk_id);
      if (!it->second) revision.missing.insert(ref.chunk_id);
    }
    revision.total += file.manifest.total_size;
    file.executable = source->executable;
    revision.files.push_back(std::move(file));
  }
  co_return revision;
}

}  // namespace

asio::awaitable<void> checkout_workspace(fs::path home, fs::path workspace,
                                         proto::ActionsClient client, proto::Dispatch dispatch,
                                         CheckoutCounts& counts, BlockingWork& work) {
  if (!store::is_safe_component(dispatch.repo)) throw Error("Invalid repository");
  auto store =
      std::make_shared<const store::ChunkStore>(store::open_store(home / "cache" / dispatch.repo));

  Revision revision = co_await read_snapshot(client, dispatch.lease, *store, workspace);
  std::vector<std::string> missing;
  missing.reserve(revision.missing.size());
  for (const store::ObjectId& id : revision.missing) missing.push_back(id.to_hex());
  co_await fetch_chunks(client, dispatch.lease, store, std::move(missing), counts.bytes_received);
  counts.bytes_reused =
      revision.total > counts.bytes_received ? revision.total - counts.bytes_received : 0;

  // The task owns the store and the list: should the job be abandoned while it runs, it
  // still finishes with what it was given.
  auto files = std::make_shared<const std::vector<CheckoutFile>>(std::move(revision.files));
  co_await work.run([store, files] { checkout_files(*store, *files); });
}

}  // namespace qz
