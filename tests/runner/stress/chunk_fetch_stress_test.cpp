// Chunks calls side by side, with failures at random places and answers paced at random:
// whichever call ends or fails first, the fetch must report the error the calls made one
// after the other would meet first, and count exactly the Blocks before it.
//
// QZ_STRESS_REPEATS sets the number of fetches (default 200).
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "runner/job/chunk_fetch.hpp"
#include "tests/runner/job/batch_script.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/stress_repeats.hpp"

namespace qz {
namespace {

size_t repeats() { return test::stress_repeats(200); }

// How one batch's answer goes.
struct Answer {
  enum class Fails { no, bad_id, wrong_data, status } fails = Fails::no;
  std::vector<test::pb::Block> good;  // sent first (wrong_data: the last one is damaged)
  std::vector<int> pauses_us;         // before each Block and before the end
};

Answer random_answer(size_t batch, bool may_fail, std::mt19937& random) {
  Answer answer;
  answer.fails = may_fail ? Answer::Fails(random() % 4) : Answer::Fails::no;
  answer.good = test::good_blocks(batch, random() % 12);
  if (answer.fails == Answer::Fails::wrong_data) {
    test::pb::Block damaged = test::good_blocks(batch, 1)[0];
    damaged.set_compression(0);
    damaged.set_data("damaged");
    damaged.set_size(7);
    answer.good.push_back(damaged);
  }
  for (size_t i = 0; i <= answer.good.size() + 1; ++i)
    answer.pauses_us.push_back(random() % 3 == 0 ? int(random() % 3000) : 0);
  return answer;
}

// What calls made one after the other would give: the error's start and the bytes
// counted.
std::pair<std::string, uint64_t> serial_outcome(const std::vector<Answer>& answers) {
  uint64_t counted = 0;
  for (size_t b = 0; b < answers.size(); ++b) {
    const Answer& a = answers[b];
    switch (a.fails) {
      case Answer::Fails::no:
        counted += test::raw_size(a.good, a.good.size());
        break;
      case Answer::Fails::bad_id:
        return {"Invalid object hash hex 'bad-" + std::to_string(b) + "'",
                counted + test::raw_size(a.good, a.good.size())};
      case Answer::Fails::wrong_data:
        return {"Corrupt object: Invalid chunk ID",
                counted + test::raw_size(a.good, a.good.size() - 1)};
      case Answer::Fails::status:
        return {"code: 'Some requested entity was not found', message: \"batch " +
                    std::to_string(b) + "\"",
                counted + test::raw_size(a.good, a.good.size())};
    }
  }
  return {"<no error>", counted};
}

test::Handler handler_of(size_t batch, std::shared_ptr<const Answer> answer) {
  return [batch, answer](test::ServerCall& call) {
    auto pause = [&](size_t i) {
      if (answer->pauses_us[i])
        std::this_thread::sleep_for(std::chrono::microseconds(answer->pauses_us[i]));
    };
    for (size_t i = 0; i < answer->good.size(); ++i) {
      pause(i);
      if (!call.write(answer->good[i])) return grpc::Status::OK;
    }
    pause(answer->good.size());
    if (answer->fails == Answer::Fails::bad_id) {
      test::pb::Block bad = test::good_blocks(batch, 1)[0];
      bad.set_id("bad-" + std::to_string(batch));
      call.write(bad);
    }
    if (answer->fails == Answer::Fails::status)
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "batch " + std::to_string(batch));
    return grpc::Status::OK;
  };
}

TEST(ChunkFetchStress, TheOutcomeIsThatOfCallsOneAfterTheOther) {
  test::TempDir dir;
  auto store = std::make_shared<const store::ChunkStore>(store::open_store(dir / "store"));
  test::ReferenceServer server;
  Runtime runtime{2, 2};
  constexpr size_t kBatches = 5;
  auto ids = test::batch_ids(kBatches * kChunksBatch - 100);
  size_t failed_fetches = 0;
  for (size_t r = 0; r < repeats(); ++r) {
    uint32_t seed = 7919u * uint32_t(r) + 1;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<Answer> answers;
    std::vector<test::Handler> handlers;
    for (size_t b = 0; b < kBatches; ++b) {
      // Every fourth fetch only late batches fail, so that earlier ones run to their ends.
      answers.push_back(random_answer(b, r % 4 != 0 || b >= 3, random));
      handlers.push_back(handler_of(b, std::make_shared<const Answer>(answers.back())));
    }
    test::answer_batches(server, handlers);
    size_t in_flight = 2 + random() % 3;
    auto [expected_error, expected_count] = serial_outcome(answers);

    uint64_t received = 0;
    std::string error = "<no error>";
    try {
      runtime.block_on(fetch_chunks(proto::ActionsClient(server.channel()), "lease", store, ids,
                                    received, in_flight));
    } catch (const Error& e) {
      error = join_chain(e);
    }
    if (error != "<no error>") ++failed_fetches;
    ASSERT_TRUE(error.starts_with(expected_error)) << error << "\nexpected " << expected_error;
    ASSERT_EQ(received, expected_count);
  }
  EXPECT_GT(failed_fetches, 0u);
}

TEST(ChunkFetchStress, ACancelledFetchEndsAndEndsEveryCall) {
  // Cancelled at a random moment: before, while or after its calls stream, while they
  // store, or as one of them fails. It must return, and every call it made must end.
  test::TempDir dir;
  auto store = std::make_shared<const store::ChunkStore>(store::open_store(dir / "store"));
  test::ReferenceServer server;
  Runtime runtime{2, 2};
  constexpr size_t kBatches = 4;
  auto ids = test::batch_ids(kBatches * kChunksBatch);
  using namespace asio::experimental::awaitable_operators;
  for (size_t r = 0; r < repeats(); ++r) {
    uint32_t seed = 104729u * uint32_t(r) + 3;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<test::Handler> handlers;
    for (size_t b = 0; b < kBatches; ++b) {
      auto answer =
          handler_of(b, std::make_shared<const Answer>(random_answer(b, r % 3 == 0, random)));
      if (r % 2 == 1) {  // the call then stays open until it is cancelled
        answer = [answer](test::ServerCall& call) {
          answer(call);
          call.wait_cancelled();
          return grpc::Status::OK;
        };
      }
      handlers.push_back(answer);
    }
    test::answer_batches(server, handlers);
    auto after = std::chrono::microseconds(random() % 8000);
    uint64_t received = 0;
    auto race = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, after);
      co_await (fetch_chunks(proto::ActionsClient(server.channel()), "lease", store, ids, received,
                             2 + random() % 3) ||
                timer.async_wait(asio::use_awaitable));
    };
    try {
      runtime.block_on(race());
    } catch (const Error&) {  // the fetch failed before the time was up
    }
    server.wait_for_ended("Chunks", server.calls("Chunks"));
  }
}

}  // namespace
}  // namespace qz
