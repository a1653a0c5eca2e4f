// The bounds of a response stream's read-ahead and the order in which it hands out what
// it received.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/read_ahead.hpp"

namespace qz::proto::detail {
namespace {

struct Reader {
  ReadAhead<std::string>& queue;
  int starts = 0;
  ReadAhead<std::string>::Taken take() {
    return queue.take([this] { ++starts; });
  }
};

TEST(ReadAhead, ReadsOnUntilTheCountOrTheByteBudgetIsReached) {
  struct Case {
    const char* name;
    size_t frame_bytes;
    size_t reads_before_full;  // reads that complete before the queue stops reading
  };
  // A budget of 4 messages or 100 bytes.
  const Case cases[] = {
      {"small messages stop at the count", 1, 4},
      {"large messages stop at the byte budget", 40, 3},
      {"one message over the budget stops at once", 500, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAhead<std::string> queue(4, 100);
    Reader reader{queue};
    EXPECT_FALSE(reader.take().frame);  // the first take starts the first read
    EXPECT_EQ(reader.starts, 1);
    for (size_t i = 1; i <= c.reads_before_full; ++i)
      EXPECT_EQ(queue.received(std::to_string(i), c.frame_bytes, false), i < c.reads_before_full);
    // Full: each take hands out the oldest; the first to make room restarts reading once.
    auto taken = reader.take();
    ASSERT_TRUE(taken.frame);
    EXPECT_EQ(*taken.frame, "1");
    EXPECT_EQ(reader.starts, 2);
    if (c.reads_before_full > 1) {
      EXPECT_EQ(*reader.take().frame, "2");
      EXPECT_EQ(reader.starts, 2);  // the read started before is still outstanding
    }
  }
}

TEST(ReadAhead, WhatWasReceivedComesOutBeforeTheEnd) {
  ReadAhead<std::string> queue(8, 1000);
  Reader reader{queue};
  reader.take();
  EXPECT_TRUE(queue.received("a", 1, false));
  EXPECT_TRUE(queue.received("b", 1, false));
  queue.ended();
  EXPECT_EQ(*reader.take().frame, "a");
  EXPECT_EQ(*reader.take().frame, "b");
  auto last = reader.take();
  EXPECT_FALSE(last.frame);
  EXPECT_TRUE(last.end);
  EXPECT_EQ(reader.starts, 1);  // no read starts after the end
}

TEST(ReadAhead, NoReadStartsAfterALastFrameOrAStop) {
  {
    SCOPED_TRACE("a frame that may not be followed");
    ReadAhead<std::string> queue(8, 1000);
    Reader reader{queue};
    reader.take();
    EXPECT_TRUE(queue.received("ok", 1, false));
    EXPECT_FALSE(queue.received("bad", 1, true));
    EXPECT_EQ(*reader.take().frame, "ok");
    EXPECT_EQ(*reader.take().frame, "bad");
    EXPECT_TRUE(reader.take().end);
    EXPECT_EQ(reader.starts, 1);
  }
  {
    SCOPED_TRACE("stopped while a read is outstanding and the queue is full");
    ReadAhead<std::string> queue(1, 1000);
    Reader reader{queue};
    reader.take();
    EXPECT_FALSE(queue.received("a", 1, false));
    queue.stop();
    EXPECT_EQ(*reader.take().frame, "a");  // makes room, but the queue is stopped
    EXPECT_EQ(reader.starts, 1);
    auto after = reader.take();
    EXPECT_FALSE(after.frame);
    EXPECT_TRUE(after.end);
  }
  {
    SCOPED_TRACE("stopped with a read outstanding: its frame still comes");
    ReadAhead<std::string> queue(8, 1000);
    Reader reader{queue};
    reader.take();
    queue.stop();
    EXPECT_FALSE(reader.take().end);  // the outstanding read may still bring a frame
    EXPECT_FALSE(queue.received("late", 1, false));
    EXPECT_EQ(*reader.take().frame, "late");
    EXPECT_TRUE(reader.take().end);
    EXPECT_EQ(reader.starts, 1);
  }
}

}  // namespace
}  // namespace qz::proto::detail
