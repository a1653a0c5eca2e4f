#include "runner/job/checkout.hpp"

#include <tbb/parallel_for.h>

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
#include "runner/job/safe_join.hpp"
#include "store/chunk_hash.hpp"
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

// A Block that passed the checks that need no store: its id and its codec.
struct CheckedBlock {
  store::ObjectId id;
  store::ChunkCodec codec;
  proto::Block block;
};

// The checks of a Block that come before put_chunk, in this order: the id, the
// compression code's range, the codec.
CheckedBlock check_block(proto::Block block) {
  store::ObjectId id = store::parse_object_id(block.id);
  if (block.compression >= 256) throw Error("out of range integral type conversion attempted");
  store::ChunkCodec codec = store::parse_compression(uint8_t(block.compression));
  return {id, codec, std::move(block)};
}

// Blocks are stored in groups: verifying (decoding, hashing) and writing the chunks of a
// group runs on the data-parallel pool while the stream goes on into the next group, so
// receiving and storing overlap. The outcome stays that of storing them one after the
// other: a group's outcome is taken before the next group is handed over, the first
// failure in stream order is thrown and only the Blocks before it are counted. (Valid
// chunks later in the same group may be stored by then.) At most two groups are held at
// once: the one being stored and the one being collected.
constexpr size_t kGroupBlocks = 64;
constexpr size_t kGroupBytes = 64u << 20;

using BlockGroup = std::vector<CheckedBlock>;

// A group being stored on the blocking pool: one failure (or none) per Block.
struct StoringGroup {
  std::shared_ptr<const BlockGroup> group;
  std::shared_ptr<detail::BlockingCall<std::vector<std::exception_ptr>>> call;
};

StoringGroup start_storing(const asio::any_io_executor& executor,
                           std::shared_ptr<const store::ChunkStore> store,
                           std::shared_ptr<const BlockGroup> group) {
  // Owns what it works on: should the job be abandoned meanwhile, it finishes with it.
  auto call = start_blocking(executor, [store, group] {
    std::vector<std::exception_ptr> errors(group->size());
    tbb::parallel_for(size_t(0), group->size(), [&](size_t i) {
      store::SerialHashScope serial_hash;
      const CheckedBlock& b = (*group)[i];
      try {
        store::put_chunk(*store, b.id, b.codec, b.block.size, as_bytes(b.block.data));
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
    return errors;
  });
  return {std::move(group), std::move(call)};
}

// Waits for a group's storing; counts its Blocks up to its first failure, which it throws.
asio::awaitable<void> finish_storing(StoringGroup storing, CheckoutCounts& counts) {
  auto errors = co_await storing.call->result();
  for (size_t i = 0; i < storing.group->size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    counts.bytes_received += (*storing.group)[i].block.size;
  }
}

// Reads one Chunks stream and stores what it brings.
asio::awaitable<void> receive_blocks(proto::ResponseStream<proto::Block>& stream,
                                     std::shared_ptr<const store::ChunkStore> store,
                                     CheckoutCounts& counts) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<StoringGroup> storing;
  auto group = std::make_shared<BlockGroup>();
  size_t group_bytes = 0;
  std::exception_ptr stream_error;  // the call failed
  std::exception_ptr refused;       // a Block failed the checks before storing
  while (true) {
    std::optional<proto::Block> block;
    try {
      block = co_await stream.next();
    } catch (...) {
      stream_error = std::current_exception();
      break;
    }
    if (!block) break;
    try {
      group->push_back(check_block(std::move(*block)));
    } catch (...) {
      refused = std::current_exception();
      break;
    }
    group_bytes += group->back().block.data.size();
    if (group->size() >= kGroupBlocks || group_bytes >= kGroupBytes) {
      if (storing) co_await finish_storing(std::move(*storing), counts);  // earlier Blocks first
      storing = start_storing(executor, store, std::move(group));
      group = std::make_shared<BlockGroup>();
      group_bytes = 0;
    }
  }
  // Every Block that came before the end, a refused Block or the stream's error is stored
  // and counted first.
  if (storing) co_await finish_storing(std::move(*storing), counts);
  if (!group->empty()) co_await finish_storing(start_storing(executor, store, group), counts);
  if (refused) std::rethrow_exception(refused);
  if (stream_error) std::rethrow_exception(stream_error);
}

asio::awaitable<void> fetch_missing(const proto::ActionsClient& client, const std::string& lease,
                                    std::shared_ptr<const store::ChunkStore> store,
                                    const std::unordered_set<store::ObjectId>& missing,
                                    CheckoutCounts& counts) {
  std::vector<std::string> ids;
  ids.reserve(missing.size());
  for (const store::ObjectId& id : missing) ids.push_back(id.to_hex());
  for (size_t from = 0; from < ids.size(); from += kChunksBatch) {
    size_t to = std::min(ids.size(), from + kChunksBatch);
    proto::ChunksRequest request{lease, {ids.begin() + from, ids.begin() + to}};
    auto stream = co_await client.Chunks(std::move(request));
    co_await receive_blocks(stream, store, counts);
  }
}

}  // namespace

asio::awaitable<void> checkout_workspace(fs::path home, fs::path workspace,
                                         proto::ActionsClient client, proto::Dispatch dispatch,
                                         CheckoutCounts& counts, BlockingWork& work) {
  if (!store::is_safe_component(dispatch.repo)) throw Error("Invalid repository");
  auto store =
      std::make_shared<const store::ChunkStore>(store::open_store(home / "cache" / dispatch.repo));

  Revision revision = co_await read_snapshot(client, dispatch.lease, *store, workspace);
  if (!revision.missing.empty())
    co_await fetch_missing(client, dispatch.lease, store, revision.missing, counts);
  counts.bytes_reused =
      revision.total > counts.bytes_received ? revision.total - counts.bytes_received : 0;

  // The task owns the store and the list: should the job be abandoned while it runs, it
  // still finishes with what it was given.
  auto files = std::make_shared<const std::vector<CheckoutFile>>(std::move(revision.files));
  co_await work.run([store, files] { checkout_files(*store, *files); });
}

}  // namespace qz
