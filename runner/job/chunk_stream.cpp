#include "runner/job/chunk_stream.hpp"

#include <tbb/parallel_for.h>

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "store/chunk_hash.hpp"

namespace qz {

namespace {

std::span<const std::byte> as_bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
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
// once: the one being stored and the one being collected. With four calls in flight, the
// groups of a fetch then hold at most 128 MiB, beside the calls' read-ahead.
constexpr size_t kGroupBlocks = 64;
constexpr size_t kGroupBytes = 16u << 20;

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
asio::awaitable<void> finish_storing(StoringGroup storing, uint64_t& counted) {
  auto errors = co_await storing.call->result();
  for (size_t i = 0; i < storing.group->size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    counted += (*storing.group)[i].block.size;
  }
}

}  // namespace

asio::awaitable<void> receive_blocks(proto::ResponseStream<proto::Block>& stream,
                                     std::shared_ptr<const store::ChunkStore> store,
                                     uint64_t& counted, const bool& stop) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<StoringGroup> storing;
  auto group = std::make_shared<BlockGroup>();
  size_t group_bytes = 0;
  std::exception_ptr stream_error;  // the call failed
  std::exception_ptr refused;       // a Block failed the checks before storing
  while (!stop) {
    std::optional<proto::Block> block;
    try {
      block = co_await stream.next();
    } catch (...) {
      stream_error = std::current_exception();
      break;
    }
    if (!block || stop) break;
    try {
      group->push_back(check_block(std::move(*block)));
    } catch (...) {
      refused = std::current_exception();
      break;
    }
    group_bytes += group->back().block.data.size();
    if (group->size() >= kGroupBlocks || group_bytes >= kGroupBytes) {
      if (storing) co_await finish_storing(std::move(*storing), counted);  // earlier Blocks first
      storing = start_storing(executor, store, std::move(group));
      group = std::make_shared<BlockGroup>();
      group_bytes = 0;
    }
  }
  if (stop) co_return;
  // Every Block that came before the end, a refused Block or the stream's error is stored
  // and counted first.
  if (storing) co_await finish_storing(std::move(*storing), counted);
  if (!group->empty()) co_await finish_storing(start_storing(executor, store, group), counted);
  if (refused) std::rethrow_exception(refused);
  if (stream_error) std::rethrow_exception(stream_error);
}

}  // namespace qz
