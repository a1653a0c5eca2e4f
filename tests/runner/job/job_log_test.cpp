/*
 * Checks how a job's log texts reach the outgoing queue: masked, stamped with the job's lease, and
 * held back while the queue is full. Each test runs a detached coroutine on an io_context of its
 * own and steps it from the test body, so a suspended send shows as a counter that has not moved
 * rather than as a hang.
 */
#include "runner/job/job_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/error.hpp"

namespace qz {
namespace {

proto::Dispatch job_with_secret() {
  proto::Dispatch dispatch;
  dispatch.lease = "lease-1";
  dispatch.secrets = {{"TOKEN", "s3cret"}};
  return dispatch;
}

TEST(JobLog, EachTextIsOneMaskedMessageOfTheJobAndAFullQueueIsWaitedOn) {
  asio::io_context io;
  auto queue = std::make_shared<OutgoingQueue>(io, 1);
  JobLog log(queue, job_with_secret());
  int sent = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await log.mask_secrets("==> Step 1: deploy with s3cret\n");
        ++sent;
        co_await log.mask_secrets("<== Step 1 passed (s3cret)\n");  // waits for room
        ++sent;
      },
      asio::detached);
  io.poll();  // runs what can run: the second text waits, nobody drains the queue
  EXPECT_EQ(sent, 1);

  std::vector<proto::RunnerReport> received;
  auto take = [&] {
    queue->channel().try_receive(
        [&](boost::system::error_code, std::optional<proto::RunnerReport> r) {
          received.push_back(std::move(*r));
        });
  };
  // Taking the first report frees the queue's single slot, which lets the waiting send complete in
  // the next poll and raises sent to 2.
  take();
  io.poll();
  EXPECT_EQ(sent, 2);
  take();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].log, "==> Step 1: deploy with ***\n");
  EXPECT_EQ(received[1].log, "<== Step 1 passed (***)\n");
  for (const auto& r : received) {
    EXPECT_EQ(r.lease, "lease-1");
    EXPECT_TRUE(r.token.empty() && r.capabilities.empty());
  }
}

TEST(JobLog, ClosedQueueFailsWithChannelClosed) {
  asio::io_context io;
  auto queue = std::make_shared<OutgoingQueue>(io, 4);
  JobLog log(queue, job_with_secret());
  queue->close();
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await log.mask_secrets("x");
        } catch (const Error& e) {
          error = e.message();
        }
      },
      asio::detached);
  io.run();
  // The text stays empty if the send does not throw, so this also fails when the closed queue
  // accepts a message.
  EXPECT_EQ(error, "channel closed");
}

}  // namespace
}  // namespace qz
