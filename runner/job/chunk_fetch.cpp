#include "runner/job/chunk_fetch.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runner/job/chunk_stream.hpp"

namespace qz {

namespace {

namespace asio = boost::asio;

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// The state the callers of one fetch share. Every member is touched on the fetch's own
// executor only.
struct Fetch {
  Fetch(const asio::any_io_executor& executor, const proto::ActionsClient& client,
        std::string lease, std::shared_ptr<const store::ChunkStore> store,
        std::vector<std::string> ids, size_t callers)
      : client(client),
        lease(std::move(lease)),
        store(std::move(store)),
        ids(std::move(ids)),
        batches((this->ids.size() + kChunksBatch - 1) / kChunksBatch),
        counted(batches, 0),
        failures(batches),
        done(batches, 0),
        stop(std::make_unique<bool[]>(batches)),
        signals(callers),
        running(callers, kNone),
        left(callers),
        all_ended(executor, asio::steady_timer::time_point::max()) {}

  // Batch `i` has ended with `failure` (or none): the earliest failure wins, later calls
  // still running are stopped, and the batches that are done in order are counted.
  void end_batch(size_t i, std::exception_ptr failure, uint64_t& received) {
    done[i] = 1;
    failures[i] = std::move(failure);
    if (failures[i] && i < first_failure) {
      first_failure = i;
      for (size_t c = 0; c < running.size(); ++c) {
        size_t later = running[c];
        if (later == kNone || later < i) continue;
        stop[later] = true;
        signals[c].emit(asio::cancellation_type::terminal);
      }
    }
    while (counted_upto < batches && done[counted_upto] && counted_upto <= first_failure) {
      received += counted[counted_upto];
      ++counted_upto;
    }
  }

  proto::ActionsClient client;
  std::string lease;
  std::shared_ptr<const store::ChunkStore> store;
  std::vector<std::string> ids;
  size_t batches;
  size_t next = 0;                // the next batch to ask for
  size_t first_failure = kNone;   // the earliest batch known to have failed
  size_t counted_upto = 0;        // the batches before it are in `received`
  std::vector<uint64_t> counted;  // per batch: the Blocks counted in its stream
  std::vector<std::exception_ptr> failures;
  std::vector<char> done;
  std::unique_ptr<bool[]> stop;                    // per batch: its outcome is no longer wanted
  std::vector<asio::cancellation_signal> signals;  // per caller
  std::vector<size_t> running;                     // per caller: its batch, or kNone
  size_t left;                                     // callers still running
  // Waited on until no caller is left; the last one cancels it. (A timer rather than a
  // channel: a buffered channel whose waiting receive was cancelled would refuse the
  // callers' later sends.)
  asio::steady_timer all_ended;
};

// One of the callers: takes the next batch in order, until there is none or an error is
// known.
asio::awaitable<void> caller(std::shared_ptr<Fetch> f, size_t c, uint64_t& received) {
  while (f->next < f->batches && f->first_failure == kNone) {
    size_t i = f->next++;
    f->running[c] = i;
    std::exception_ptr failure;
    try {
      size_t from = i * kChunksBatch;
      size_t to = std::min(f->ids.size(), from + kChunksBatch);
      proto::ChunksRequest request{f->lease, {f->ids.begin() + from, f->ids.begin() + to}};
      auto stream = co_await f->client.Chunks(std::move(request));
      co_await receive_blocks(stream, f->store, f->counted[i], f->stop[i]);
    } catch (...) {
      failure = std::current_exception();
    }
    f->running[c] = kNone;
    f->end_batch(i, std::move(failure), received);
  }
}

}  // namespace

asio::awaitable<void> fetch_chunks(const proto::ActionsClient& client, const std::string& lease,
                                   std::shared_ptr<const store::ChunkStore> store,
                                   std::vector<std::string> ids, uint64_t& received,
                                   size_t in_flight) {
  if (ids.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  size_t batches = (ids.size() + kChunksBatch - 1) / kChunksBatch;
  size_t callers = std::clamp<size_t>(in_flight, 1, batches);
  auto f =
      std::make_shared<Fetch>(executor, client, lease, std::move(store), std::move(ids), callers);
  for (size_t c = 0; c < callers; ++c) {
    asio::co_spawn(executor, caller(f, c, received),
                   asio::bind_cancellation_slot(f->signals[c].slot(), [f](std::exception_ptr) {
                     if (--f->left == 0) f->all_ended.cancel();
                   }));
  }
  // Every caller is awaited to its end, also when this wait is cancelled: the callers are
  // then cancelled too, and their calls with them.
  bool cancelled = false;
  while (f->left > 0) {
    co_await f->all_ended.async_wait(asio::as_tuple(asio::use_awaitable));
    if (f->left == 0) break;
    cancelled = true;
    for (auto& signal : f->signals) signal.emit(asio::cancellation_type::terminal);
    co_await asio::this_coro::reset_cancellation_state();
  }
  if (f->first_failure != kNone) std::rethrow_exception(f->failures[f->first_failure]);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace qz
