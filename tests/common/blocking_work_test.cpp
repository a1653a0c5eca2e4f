#include "common/blocking_work.hpp"

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/runtime.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A gate that blocking work waits at until the test opens it (at most 10 seconds, so a
// broken abandonment fails the test instead of hanging it).
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  bool wait() const { return opened.wait_for(10s) == std::future_status::ready; }
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(SpawnBlocking, PassesValuesAndErrorsThrough) {
  Runtime rt(1, 1);
  EXPECT_EQ(rt.block_on(spawn_blocking([] { return std::string("value"); })), "value");
  try {
    rt.block_on(spawn_blocking([]() -> int { throw Error("work failed"); }));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "work failed");
  }
}

// The awaiting coroutine gives up at once while the work runs on; the work's result is
// dropped once it ends (ASan sees to it that nothing it touches has gone).
TEST(SpawnBlocking, AbandonedWorkRunsOnWhileTheAwaiterReturns) {
  Runtime rt(1, 2);
  auto gate = std::make_shared<Gate>();
  auto work_ended = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  bool awaiter_returned_first = rt.block_on([&]() -> asio::awaitable<bool> {
    auto result = co_await (spawn_blocking([gate, work_ended, started] {
                              *started = true;
                              bool opened = gate->wait();
                              work_ended->set_value();
                              return std::string(opened ? "late" : "gate timed out");
                            }) ||
                            pause(5ms));
    EXPECT_EQ(result.index(), 1u);
    co_return true;
  }());
  EXPECT_TRUE(awaiter_returned_first);
  EXPECT_TRUE(started->load());
  auto ended = work_ended->get_future();
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "the work did not run on";
  gate->open.set_value();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

// The documented order: a folder that abandoned work still writes into is removed only
// after that work has ended, on the blocking pool, while the owner returns at once.
TEST(BlockingWork, RemovalWaitsForAbandonedWork) {
  fs::path folder = fs::temp_directory_path() / ("qz-blocking-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  Runtime rt(1, 2);
  auto gate = std::make_shared<Gate>();
  auto removed = std::make_shared<std::promise<bool>>();
  BlockingWork work;
  rt.block_on([&]() -> asio::awaitable<void> {
    // A rebuild that writes its last file only after the gate opens.
    auto rebuild = work.run([gate, folder] {
      gate->wait();
      std::ofstream(folder / "late-file") << "written after the abort";
    });
    auto first = co_await (std::move(rebuild) || pause(5ms));
    EXPECT_EQ(first.index(), 1u);  // abandoned
  }());
  EXPECT_EQ(work.running(), 1u);
  work.after_all([folder, removed] {
    // The rebuild has ended: its file is there to be removed with the folder.
    bool saw_file = fs::exists(folder / "late-file");
    fs::remove_all(folder);
    removed->set_value(saw_file);
  });
  auto done = removed->get_future();
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout) << "removed while work runs";
  gate->open.set_value();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(work.running(), 0u);
}

// The same order under a race: pieces that end just before, during or after the
// removal is handed over, abandoned or awaited, many times over.
TEST(BlockingWork, RemovalComesLastStress) {
  Runtime rt(2, 4);
  for (int round = 0; round < 200; ++round) {
    BlockingWork work;
    auto trace = std::make_shared<std::vector<char>>();
    auto mutex = std::make_shared<std::mutex>();
    auto note = [trace, mutex](char c) {
      std::lock_guard lock(*mutex);
      trace->push_back(c);
    };
    rt.block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        auto piece = work.run([note, i, round] {
          std::this_thread::sleep_for(std::chrono::microseconds((round * 7 + i * 13) % 150));
          note('w');
        });
        co_await (std::move(piece) || pause(0ms));
      }
    }());
    auto removed = std::make_shared<std::promise<void>>();
    work.after_all([note, removed] {
      note('r');
      removed->set_value();
    });
    ASSERT_EQ(removed->get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lock(*mutex);
    EXPECT_EQ(std::string(trace->begin(), trace->end()), "wwwr") << "round " << round;
  }
}

// With nothing running the removal runs at once, on the blocking pool rather than the
// caller's thread, and an awaited one passes its error back.
TEST(BlockingWork, AfterAllWithNothingRunning) {
  Runtime rt(1, 1);
  BlockingWork work;
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  rt.block_on(work.run_after_all([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_NE(ran_on, caller);
  EXPECT_NE(ran_on, std::thread::id());
  try {
    rt.block_on(work.run_after_all([] { throw Error("removal failed"); }));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "removal failed");
  }
}

}  // namespace
}  // namespace qz
