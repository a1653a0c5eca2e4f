// Chunks calls side by side: each batch asked for once, and the outcome (the error, the
// bytes counted) that of making the calls one after the other, whichever ends first.
#include "runner/job/chunk_fetch.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <set>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "tests/runner/job/batch_script.hpp"
#include "tests/support/run_process.hpp"

namespace qz {
namespace {

using test::good_blocks;
using test::raw_size;
using test::ServerCall;

// The start of the error text for a NOT_FOUND status; tests append the status message in quotes.
const std::string kNotFound = "code: 'Some requested entity was not found', message: ";

// The store and the received count last for the whole test, so a test that fetches several times
// sets received back to 0 itself.
class ChunkFetchTest : public ::testing::Test {
 protected:
  // The error chain of the fetch, or "<no error>".
  std::string fetch(std::vector<std::string> ids, size_t in_flight = kChunksCallsInFlight) {
    try {
      // The ids are a copy belonging to this call, so moving them leaves the caller's list intact
      // for later comparisons.
      runtime.block_on(fetch_chunks(proto::ActionsClient(server.channel()), "lease-3", store,
                                    std::move(ids), received, in_flight));
    } catch (const Error& e) {
      return join_chain(e);
    }
    return "<no error>";
  }

  test::TempDir dir;
  std::shared_ptr<const store::ChunkStore> store =
      std::make_shared<const store::ChunkStore>(store::open_store(dir / "store"));
  test::ReferenceServer server;
  Runtime runtime{2, 2};
  uint64_t received = 0;
};

TEST_F(ChunkFetchTest, CallsRunSideBySideAndEachBatchIsAskedForOnce) {
  // Each answer waits until all three calls are there: calls made one after the other
  // would never get one.
  std::vector<test::Handler> answers;
  uint64_t total = 0;
  for (size_t b = 0; b < 3; ++b) {
    auto blocks = good_blocks(b, 5 + b);
    total += raw_size(blocks, blocks.size());
    // The blocks are captured by value because the handler runs after this loop iteration has
    // ended.
    answers.push_back([this, blocks](ServerCall& call) {
      server.wait_for_calls("Chunks", 3);
      for (const auto& block : blocks) call.write(block);
      return grpc::Status::OK;
    });
  }
  test::answer_batches(server, answers);
  // With 4096 ids to a batch this makes 9000 ids: two full batches and a rest of 808.
  auto ids = test::batch_ids(2 * kChunksBatch + 808);
  EXPECT_EQ(fetch(ids), "<no error>");
  EXPECT_EQ(received, total);
  for (size_t b = 0; b < 3; ++b)
    for (const auto& block : good_blocks(b, 5 + b))
      EXPECT_TRUE(store::has_chunk(*store, store::parse_object_id(block.id())));

  auto calls = server.requests<test::pb::ChunksRequest>("Chunks");
  ASSERT_EQ(calls.size(), 3u);
  std::multiset<int> sizes;
  std::set<std::string> asked;
  for (const auto& call : calls) {
    EXPECT_EQ(call.lease(), "lease-3");
    sizes.insert(call.ids_size());
    // Each call is one run of consecutive ids, starting at a batch's first.
    size_t first = std::stoul(call.ids(0).substr(3));
    EXPECT_EQ(first % kChunksBatch, 0u);
    // The number in a call's first id is its position in the whole list, so each call can be
    // checked without knowing the order in which the calls arrived.
    for (int i = 0; i < call.ids_size(); ++i) EXPECT_EQ(call.ids(i), ids[first + i]);
    asked.insert(call.ids().begin(), call.ids().end());
  }
  EXPECT_EQ(sizes, (std::multiset<int>{808, 4096, 4096}));
  // The three calls carry 9000 ids in total, and 9000 distinct ones means that none was repeated
  // or left out.
  EXPECT_EQ(asked.size(), ids.size());
}

TEST_F(ChunkFetchTest, OneCallInFlightAsksForTheBatchesOneAfterTheOther) {
  std::vector<test::Handler> answers;
  for (size_t b = 0; b < 3; ++b) {
    answers.push_back([this, b](ServerCall& call) {
      // The count includes the call being answered, so batch 0 sees 1 and batch 2 sees 3. A call
      // that started early would raise it and turn the answer into an error.
      if (server.calls("Chunks") != b + 1)
        return grpc::Status(grpc::StatusCode::INTERNAL, "not one after the other");
      call.write(good_blocks(b, 1)[0]);
      return grpc::Status::OK;
    });
  }
  test::answer_batches(server, answers);
  EXPECT_EQ(fetch(test::batch_ids(3 * kChunksBatch), 1), "<no error>");
  // The first block of each batch holds 10 raw bytes.
  EXPECT_EQ(received, 3 * 10u);
}

TEST_F(ChunkFetchTest, TheEarliestBatchsErrorWinsWhicheverCallFailsFirst) {
  // In every case batch 1 ends before batch 0 does.
  auto b0 = good_blocks(0, 6), b1 = good_blocks(1, 4);
  test::pb::Block bad_id = b0[5];
  bad_id.set_id("bad-0");
  test::pb::Block wrong_data = b0[5];
  wrong_data.set_compression(0);
  wrong_data.set_data("not the data");
  // The size matches the 12 bytes of the text and the id is still that of the original block, so
  // the content check is what fails.
  wrong_data.set_size(12);
  const grpc::Status kGone1(grpc::StatusCode::NOT_FOUND, "batch 1");
  struct Case {
    const char* what;
    std::optional<test::pb::Block> last0;  // batch 0's failing Block, after 5 good ones
    grpc::Status end0, end1;
    std::string error;
    uint64_t counted;
  };
  const std::vector<Case> cases = {
      {"a refused Block of batch 0 after batch 1's error", bad_id, grpc::Status::OK, kGone1,
       "Invalid object hash hex 'bad-0'", raw_size(b0, 5)},
      {"a chunk of batch 0 that fails to store", wrong_data, grpc::Status::OK, kGone1,
       "Corrupt object: Invalid chunk ID", raw_size(b0, 5)},
      {"batch 0's status after batch 1's", std::nullopt,
       grpc::Status(grpc::StatusCode::NOT_FOUND, "batch 0"), kGone1, kNotFound + "\"batch 0\"",
       raw_size(b0, 5)},
      {"batch 0 succeeds: batch 1's status, counted after all of batch 0", std::nullopt,
       grpc::Status::OK, kGone1, kNotFound + "\"batch 1\"", raw_size(b0, 5) + raw_size(b1, 4)},
      {"batch 1's bad Block", std::nullopt, grpc::Status::OK, grpc::Status::OK,
       "Invalid object hash hex 'bad-1'", raw_size(b0, 5) + raw_size(b1, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One server for every case: its counts go on across them.
    size_t ended_before = server.calls("Chunks");
    // Calls of the previous case must be over first. One ending late would otherwise be taken for
    // the end of this case's batch 1 and let batch 0 finish too early.
    if (ended_before > 0) server.wait_for_ended("Chunks", ended_before);
    auto sent1 = b1;
    // Without an error status, batch 1 fails through its last block, so only its first three
    // blocks can count.
    if (c.end1.ok()) sent1.back().set_id("bad-1");
    test::answer_batches(server, {[&, ended_before](ServerCall& call) {
                                    for (size_t i = 0; i < 5; ++i) call.write(b0[i]);
                                    // Each case makes two calls. In the third case four have ended
                                    // before, and batch 0 waits for the fifth.
                                    server.wait_for_ended("Chunks",
                                                          ended_before + 1);  // batch 1 is over
                                    if (c.last0) call.write(*c.last0);
                                    return c.end0;
                                  },
                                  [&](ServerCall& call) {
                                    for (const auto& block : sent1) call.write(block);
                                    return c.end1;
                                  }});
    received = 0;
    std::string error = fetch(test::batch_ids(2 * kChunksBatch));
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // Bytes count in batch order, not in order of arrival. When batch 0 fails, batch 1's blocks
    // add nothing although they came in earlier; when batch 0 succeeds, its five blocks count
    // before those of batch 1.
    EXPECT_EQ(received, c.counted);
  }
}

TEST_F(ChunkFetchTest, ALaterCallStillWaitingIsCancelledOnceAnEarlierBatchHasFailed) {
  auto b0 = good_blocks(0, 3);
  test::answer_batches(server, {[&](ServerCall& call) {
                                  // Batch 0 may fail only once the other two calls exist;
                                  // otherwise they might never start and there would be nothing to
                                  // cancel.
                                  server.wait_for_calls("Chunks", 3);
                                  call.write(b0[0]);
                                  call.write(b0[1]);
                                  return grpc::Status(grpc::StatusCode::NOT_FOUND, "batch 0");
                                },
                                [&](ServerCall& call) {
                                  // This block may arrive, but it lies behind the failure of batch
                                  // 0 and must stay out of the count.
                                  call.write(good_blocks(1, 1)[0]);
                                  call.wait_cancelled();  // never ends by itself
                                  return grpc::Status::OK;
                                },
                                [&](ServerCall& call) {
                                  call.wait_cancelled();
                                  return grpc::Status::OK;
                                }});
  EXPECT_EQ(fetch(test::batch_ids(3 * kChunksBatch)), kNotFound + "\"batch 0\"");
  EXPECT_EQ(received, raw_size(b0, 2));
  // Waits until the server has seen both remaining calls cancelled, not merely until the fetch has
  // returned.
  server.wait_for_cancelled("Chunks", 2);
}

TEST_F(ChunkFetchTest, CancellingTheFetchCancelsEveryCallAndWaitsForThem) {
  // Neither call ends by itself, so the fetch can finish only through cancellation.
  auto stall = [](ServerCall& call) {
    call.wait_cancelled();
    return grpc::Status::OK;
  };
  test::answer_batches(server, {stall, stall});
  using namespace asio::experimental::awaitable_operators;
  auto race = [&]() -> asio::awaitable<void> {
    // The operator cancels the side that is still running when the other completes, and resumes
    // only after both have ended. The wait on the server wins as soon as both calls are there, so
    // the cancellation always meets two calls in progress.
    co_await (fetch_chunks(proto::ActionsClient(server.channel()), "lease-3", store,
                           test::batch_ids(2 * kChunksBatch), received) ||
              spawn_blocking([&] { server.wait_for_calls("Chunks", 2); }));
  };
  runtime.block_on(race());
  server.wait_for_cancelled("Chunks", 2);
  EXPECT_EQ(received, 0u);
}

}  // namespace
}  // namespace qz
