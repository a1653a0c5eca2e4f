#include "runner/job/job_task.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.hpp"
#include "runner/job/job_totals.hpp"
#include "runner/job_set.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;

// Runs job tasks through the session's job set and gathers what they queue.
class JobTaskFrame : public ::testing::Test {
 protected:
  JobTaskFrame()
      : rt_(2, 1),
        queue_(std::make_shared<OutgoingQueue>(rt_.main(), 64)),
        jobs_(rt_.main(), rt_.workers()) {}

  JobInputs inputs() {
    proto::Dispatch dispatch;
    dispatch.lease = "lease-1";
    dispatch.secrets = {{"token", "cause"}};
    return JobInputs{std::make_shared<const Config>(), "/nonexistent-home",
                     proto::ActionsClient(nullptr), queue_, std::move(dispatch)};
  }

  // Starts the task, optionally aborts it once it has started, and waits for its end.
  void run(JobTask task, bool abort = false) {
    auto started = std::make_shared<bool>(false);
    rt_.block_on([&]() -> asio::awaitable<void> {
      auto handle = jobs_.spawn([](JobTask task, JobInputs in) -> asio::awaitable<void> {
        co_await task(std::move(in));
      }(std::move(task), inputs()));
      if (abort) {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
        handle->abort();
      }
      while (!jobs_.poll()) co_await jobs_.wait();
      jobs_.take();
    }());
  }

  std::vector<proto::RunnerReport> sent() {
    std::vector<proto::RunnerReport> out;
    while (queue_->channel().try_receive(
        [&](boost::system::error_code, std::optional<proto::RunnerReport> r) {
          if (r) out.push_back(std::move(*r));
        })) {
    }
    return out;
  }

  Runtime rt_;
  std::shared_ptr<OutgoingQueue> queue_;
  JobSet jobs_;
};

JobTask framed(JobBody body) {
  return [body](JobInputs in) { return run_job_task(std::move(in), body); };
}

asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1000s);
  co_await t.async_wait(asio::use_awaitable);
}

// Every way a body ends, and what the job then sends: the failure line (masked: the
// secret value "cause" occurs in it) and a result carrying the totals reached so far.
TEST_F(JobTaskFrame, EveryErrorBecomesTheFailureLineAndAFailedResult) {
  struct Case {
    std::string name;
    JobBody body;
    std::string line;  // empty: no failure line
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"error with causes",
       [](JobInputs&, JobLog&, JobTotals& t) -> asio::awaitable<void> {
         t.bytes_received = 7;
         t.failed_tests = {"a"};
         throw Error("Outer", {"first cause", "second"});
         co_return;
       },
       "\xE2\x9C\x97 Outer: first ***: second\n", "failed"},
      {"plain exception",
       [](JobInputs&, JobLog&, JobTotals& t) -> asio::awaitable<void> {
         t.bytes_received = 7;
         t.failed_tests = {"a"};
         throw std::runtime_error("bad thing");
         co_return;
       },
       "\xE2\x9C\x97 bad thing\n", "failed"},
      {"success",
       [](JobInputs&, JobLog& log, JobTotals& t) -> asio::awaitable<void> {
         t.bytes_received = 7;
         t.failed_tests = {"a"};
         co_await log.mask_secrets("working\n");
       },
       "", "passed"},
  };
  for (const auto& c : cases) {
    run(framed(c.body));
    auto reports = sent();
    ASSERT_EQ(reports.size(), 2u) << c.name;  // one log line (the body's or the failure line)
    EXPECT_EQ(reports[0].lease, "lease-1");
    EXPECT_EQ(reports[0].log, c.line.empty() ? "working\n" : c.line) << c.name;
    const auto& result = reports.back();
    EXPECT_EQ(result.lease, "lease-1");
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.log, "");
    EXPECT_EQ(result.bytes_received, 7u) << "the totals reached so far are reported";
    EXPECT_EQ(result.failed_tests, std::vector<std::string>{"a"});
    EXPECT_FALSE(result.heartbeat);
  }
}

// After an abort nothing more is sent, whatever the body makes of it: ended by the
// cancellation, turning it into an error of its own, or returning as if it had passed.
TEST_F(JobTaskFrame, AnAbortedTaskSendsNothingMore) {
  const JobBody bodies[] = {
      [](JobInputs&, JobLog&, JobTotals&) -> asio::awaitable<void> { co_await forever(); },
      [](JobInputs&, JobLog&, JobTotals&) -> asio::awaitable<void> {
        try {
          co_await forever();
        } catch (const std::exception&) {
          throw Error("Step 1 failed");
        }
      },
      [](JobInputs&, JobLog&, JobTotals&) -> asio::awaitable<void> {
        try {
          co_await forever();
        } catch (const std::exception&) {
          co_return;
        }
      },
  };
  ::testing::internal::CaptureStderr();
  for (const auto& body : bodies) {
    run(framed(body), /*abort=*/true);
    EXPECT_EQ(sent().size(), 0u);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the frame let an error escape";
}

// The session has ended: the failure line cannot be queued, and the task still ends
// without an escaping error.
TEST_F(JobTaskFrame, ClosedQueueDropsLineAndResult) {
  queue_->close();
  ::testing::internal::CaptureStderr();
  run(framed([](JobInputs&, JobLog&, JobTotals&) -> asio::awaitable<void> {
    throw Error("failed");
    co_return;
  }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The product's job task until job execution lands: one failure line and a failed result.
// The product's task on a definition that does not read: the reader's error is the whole
// failure line, nothing else is logged, and the result carries no counts. (The inputs'
// home does not exist, so a job folder could not have been made either.)
TEST_F(JobTaskFrame, ProductTaskFailsAnUnreadableDefinitionBeforeAnythingElse) {
  run(job_task);
  auto reports = sent();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].log, "\xE2\x9C\x97 EOF while parsing a value at line 1 column 0\n");
  EXPECT_EQ(reports[1].outcome, "failed");
  EXPECT_EQ(reports[1].bytes_received, 0u);
  EXPECT_EQ(reports[1].tests_total, 0u);
}

// A task without the frame whose error escapes: it reaches standard error in one line;
// an aborted task ending with its cancellation does not.
TEST_F(JobTaskFrame, EscapingErrorReachesStandardError) {
  ::testing::internal::CaptureStderr();
  run([](JobInputs) -> asio::awaitable<void> {
    throw Error("Outer", {"inner"});
    co_return;
  });
  run([](JobInputs) -> asio::awaitable<void> { co_await forever(); }, /*abort=*/true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Job task failed: Outer: inner\n");
}

}  // namespace
}  // namespace qz
