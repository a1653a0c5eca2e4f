// The Actions client over real gRPC calls to the reference server.
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "proto/actions_client.hpp"
#include "tests/proto/run_async.hpp"
#include "tests/support/reference_server.hpp"

namespace qz::proto {
namespace {

using qz::test::ReferenceServer;
using qz::test::ServerCall;
using qz::test::pb::Block;
namespace pb = qz::test::pb;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

// Each test gets a fresh server, io_context and client. Client coroutines run on `io`, and the
// server's handlers are scripted by method name before the call is made.
class ClientTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(awaitable<T> task) {
    return test::run_async(io, std::move(task));
  }
  // The status a task fails with.
  RpcStatus failure(awaitable<void> task) {
    // Only RpcStatus is caught, so another kind of exception still reaches the test framework. If
    // the task succeeds, the test is marked failed and a kOk status is returned, so the caller's
    // own checks can go on. Calls that return a value are wrapped in a void coroutine to fit the
    // parameter.
    try {
      run(std::move(task));
    } catch (const RpcStatus& status) {
      return status;
    }
    ADD_FAILURE() << "the call did not fail";
    return RpcStatus(StatusCode::kOk, "");
  }
  template <typename T>
  static awaitable<std::vector<T>> read_all(ResponseStream<T>& stream) {
    // An empty optional from next() marks a normal end. If next() throws, the items collected so
    // far are lost with this frame, so tests that need them gather into a vector of their own. The
    // stream is held by reference and must outlive this coroutine.
    std::vector<T> items;
    while (auto item = co_await stream.next()) items.push_back(std::move(*item));
    co_return items;
  }

  boost::asio::io_context io;
  ReferenceServer server;
  // Declared after the server because its initializer asks the server for a channel, and members
  // are built in the order they are declared.
  ActionsClient client{server.channel()};
};

// The manifest is derived from the path, so a mix-up of the two fields or of two items shows in
// the comparison.
pb::Source pb_source(const std::string& path) {
  pb::Source s;
  s.set_path(path);
  s.set_manifest("m-" + path);
  return s;
}

TEST_F(ClientTest, RegisterSendsTheRequestAndReturnsTheCredential) {
  pb::Credential credential;
  credential.set_token("issued");
  server.reply("Register", credential);
  auto reply = run(client.Register({"reg-token", "runner-1"}));
  EXPECT_EQ(reply.token, "issued");
  auto requests = server.requests<pb::RegisterRequest>("Register");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].token(), "reg-token");
  EXPECT_EQ(requests[0].name(), "runner-1");
}

TEST_F(ClientTest, UnaryCallsWithoutAResponseMessageFail) {
  // An OK status with no message is the case under test: a unary call needs exactly one response,
  // so the client has to turn this success into an error.
  server.fail("Register", grpc::Status::OK);
  auto status = failure([&]() -> awaitable<void> { co_await client.Register({"t", "n"}); }());
  EXPECT_EQ(status.code(), StatusCode::kInternal);
  EXPECT_EQ(status.message(), "code: 'Internal error', message: \"Missing response message.\"");
  server.fail("Control", grpc::Status::OK);
  // status_message() is the bare text, while message() wraps it with a description of the code.
  EXPECT_EQ(failure(client.Control({"t", "pause"})).status_message(), "Missing response message.");
}

TEST_F(ClientTest, ServerStatusesPassUnchanged) {
  server.fail("Register", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad \"token\""));
  auto status = failure([&]() -> awaitable<void> { co_await client.Register({"t", "n"}); }());
  EXPECT_EQ(status.code(), StatusCode::kPermissionDenied);
  // Quotes inside the server's text are escaped in message(), so `bad "token"` appears with a
  // backslash before each quote.
  EXPECT_EQ(status.message(),
            "code: 'The caller does not have permission to execute the specified operation', "
            "message: \"bad \\\"token\\\"\"");
}

TEST_F(ClientTest, ControlAcceptsAnyAckAndRefusesAMalformedOne) {
  run(client.Control({"tok", "pause"}));
  EXPECT_EQ(server.requests<pb::ControlRequest>("Control").at(0).action(), "pause");
  server.raw("Control", {std::string("\x08\x01\x12\x01x", 5)});
  run(client.Control({"tok", "resume"}));
  // The length of 1 matters: without it the string would be empty, and an empty message is valid
  // Protobuf. As one zero byte it is read as a tag of value 0, which is refused.
  server.raw("Control", {std::string("\x00", 1)});
  EXPECT_EQ(failure(client.Control({"tok", "resume"})).message(),
            "code: 'Internal error', message: \"failed to decode Protobuf message: invalid tag "
            "value: 0\"");
}

TEST_F(ClientTest, SnapshotStreamsItemsUntilTheServerEnds) {
  server.stream_items<pb::Source>("Snapshot", {pb_source("a"), pb_source("b/c")});
  auto items = run([&]() -> awaitable<std::vector<Source>> {
    auto stream = co_await client.Snapshot({"lease-1"});
    co_return co_await read_all(stream);
  }());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].path, "b/c");
  EXPECT_EQ(items[1].manifest, "m-b/c");
  EXPECT_EQ(server.requests<pb::SnapshotRequest>("Snapshot").at(0).lease(), "lease-1");
}

TEST_F(ClientTest, AStreamEndsWithTheServersErrorAfterItsItems) {
  server.stream_items<pb::Source>("Snapshot", {pb_source("a")},
                                  grpc::Status(grpc::StatusCode::NOT_FOUND, "no such lease"));
  // Kept outside the coroutine, so the items that came before the error are still there after the
  // exception has ended it.
  std::vector<std::string> seen;
  auto status = failure([&]() -> awaitable<void> {
    auto stream = co_await client.Snapshot({"x"});
    while (auto item = co_await stream.next()) seen.push_back(item->path);
  }());
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  EXPECT_EQ(status.message(),
            "code: 'Some requested entity was not found', message: \"no such lease\"");
}

TEST_F(ClientTest, MalformedItemFailsTheStreamWithTheDecodeText) {
  // The bad frame sits between two good ones. The item before it must be delivered, and the one
  // after it must not be, although it would decode.
  server.raw("Snapshot", {pb_source("ok").SerializeAsString(), std::string("\x0a\x01\xff", 3),
                          pb_source("never").SerializeAsString()});
  std::vector<std::string> seen;
  auto status = failure([&]() -> awaitable<void> {
    auto stream = co_await client.Snapshot({"x"});
    bool failed = false;
    try {
      while (auto item = co_await stream.next()) seen.push_back(item->path);
    } catch (const RpcStatus&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    // The first failure was caught above, so the status that failure() returns comes from this
    // second call.
    co_await stream.next();  // a failed stream keeps failing with the same status
  }());
  EXPECT_EQ(seen, std::vector<std::string>{"ok"});
  EXPECT_EQ(status.code(), StatusCode::kInternal);
  EXPECT_EQ(status.message(),
            "code: 'Internal error', message: \"failed to decode Protobuf message: Source.path: "
            "invalid string "
            "value: data is not UTF-8 encoded\"");
  server.wait_for_ended("Snapshot", 1);
}

TEST_F(ClientTest, AStreamLongerThanTheReadAheadArrivesWholeAndInOrder) {
  // The reader starts only once the server has ended the call, so the read-ahead fills up
  // and has to resume reading for the reader; the stream's end comes after every item.
  struct Case {
    const char* name;
    // Counts from 1 like the loop that builds the frames, which leaves 0 free to mean none.
    size_t bad_at;  // a malformed frame in place of this item; 0 for none
    grpc::Status end;
    const char* failure;  // the reader's failure, if any
  };
  const Case cases[] = {
      {"ended with OK", 0, grpc::Status::OK, nullptr},
      {"ended with an error", 0, grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"),
       "code: 'Some requested entity was not found', message: \"gone\""},
      {"a malformed frame late in the stream", 250, grpc::Status::OK,
       "code: 'Internal error', message: \"failed to decode Protobuf message: Source.path: "
       "invalid string value: data is not UTF-8 encoded\""},
  };
  constexpr size_t kItems = 300;  // several times the read-ahead's count
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> frames;
    for (size_t i = 1; i <= kItems; ++i)
      frames.push_back(i == c.bad_at ? std::string("\x0a\x01\xff", 3)
                                     : pb_source(std::to_string(i)).SerializeAsString());
    // The cases share one server and its count of calls keeps growing, so each waits for one more
    // than it found; the third case waits for the third call to end.
    size_t calls_before = server.calls("Snapshot");
    server.raw("Snapshot", frames, c.end);
    std::vector<std::string> seen;
    std::string failed;
    run([&]() -> awaitable<void> {
      auto stream = co_await client.Snapshot({"x"});
      // An ordinary blocking wait, not a co_await: this coroutine takes no item until the server
      // has finished.
      server.wait_for_ended("Snapshot", calls_before + 1);
      try {
        while (auto item = co_await stream.next()) seen.push_back(item->path);
      } catch (const RpcStatus& status) {
        failed = status.message();
      }
    }());
    // With the bad frame at 250 the reader gets items 1 to 249; without one it gets all 300.
    size_t expected = c.bad_at ? c.bad_at - 1 : kItems;
    ASSERT_EQ(seen.size(), expected);
    for (size_t i = 0; i < expected; ++i) ASSERT_EQ(seen[i], std::to_string(i + 1));
    // An empty text stands for a stream that ended normally, so the OK case also proves that
    // nothing was thrown.
    EXPECT_EQ(failed, c.failure ? c.failure : "");
  }
}

TEST_F(ClientTest, MessagesOverFourMebibytesAreRefused) {
  Block small, big;
  small.set_data(
      std::string(4 * 1024 * 1024 - 5, 'x'));  // exactly the limit with its key and length
  ASSERT_EQ(small.ByteSizeLong(), 4u * 1024 * 1024);
  // One byte more than `small`: 4194300 bytes of data, 1 for the key and 4 for the length make
  // 4194305, against a limit of 4194304.
  big.set_data(std::string(4 * 1024 * 1024 - 4, 'x'));
  server.stream_items<Block>("Chunks", {small, big});
  size_t received = 0;
  auto status = failure([&]() -> awaitable<void> {
    auto stream = co_await client.Chunks({"L", {"id"}});
    while (co_await stream.next()) ++received;
  }());
  // The message of exactly the limit is accepted, so the limit itself is still allowed.
  EXPECT_EQ(received, 1u);
  EXPECT_EQ(status.code(), StatusCode::kOutOfRange);
  EXPECT_EQ(status.message(),
            "code: 'Operation was attempted past the valid range', message: \"Error, decoded "
            "message length "
            "too large: found 4194305 bytes, the limit is: 4194304 bytes\"");
  auto request = server.requests<pb::ChunksRequest>("Chunks").at(0);
  EXPECT_EQ(request.ids_size(), 1);
}

TEST_F(ClientTest, RestoreYieldsOutputs) {
  pb::Output out;
  out.set_lease("L");
  out.set_path("cache/x");
  // The explicit length keeps the leading zero byte, which checks that data travels as raw bytes
  // and not as text ending at a NUL.
  out.set_data(std::string("\0\1", 2));
  out.set_cache(true);
  out.set_eof(true);
  server.stream_items<pb::Output>("Restore", {out});
  auto items = run([&]() -> awaitable<std::vector<Output>> {
    auto stream = co_await client.Restore({"L"});
    co_return co_await read_all(stream);
  }());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, out.data());
  // `executable` was never set on the server's message, so it has to arrive as false.
  EXPECT_TRUE(items[0].cache && items[0].eof && !items[0].executable);
}

TEST_F(ClientTest, UploadSendsEveryQueuedItemInOrder) {
  // More items are sent than the capacity of 4, so the producer has to wait in send() until the
  // upload takes some out.
  auto queue = std::make_shared<RequestQueue<OutputPiece>>(io, 4);
  // The closure is a named local because the coroutine reads `queue` from the closure, not from
  // its own frame; a temporary would be gone before the coroutine first ran.
  auto produce = [queue]() -> awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      // Item i carries i bytes, so the first is empty and a swapped or lost item shows by its
      // length. Only the last one sets the end flag.
      auto data = std::make_shared<const std::string>(i, 'd');
      co_await queue->send(OutputPiece{"L", "f" + std::to_string(i), data, *data, false, i == 9});
    }
    co_await queue->finish();  // items still in the queue go out before the stream ends
  };
  // This only schedules the producer. It makes progress once run() below drives `io`, side by side
  // with the upload.
  boost::asio::co_spawn(io, produce(), boost::asio::detached);
  run(client.Upload(queue));
  auto items = server.requests<pb::Output>("Upload");
  ASSERT_EQ(items.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(items[i].path(), "f" + std::to_string(i));
    EXPECT_EQ(items[i].data(), std::string(i, 'd'));
  }
  EXPECT_TRUE(items[9].eof());
}

TEST_F(ClientTest, UploadRefusedEarlyFailsWhileTheQueueStaysOpen) {
  server.on("Upload",
            [](ServerCall&) { return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "full"); });
  auto queue = std::make_shared<RequestQueue<OutputPiece>>(io, 1);
  auto status = failure(client.Upload(queue));
  EXPECT_EQ(status.code(), StatusCode::kResourceExhausted);
  // The queue belongs to the caller: a call that fails early stops reading from it but does not
  // close it.
  EXPECT_TRUE(queue->is_open());
}

TEST_F(ClientTest, SessionExchangesReportsAndDispatches) {
  // The script answers each report in turn. The lease is built from the token of the first report,
  // so "job-t1" proves that report was read before the answer was written.
  server.on("Session", [](ServerCall& call) {
    auto hello = call.read<pb::RunnerReport>();
    pb::Dispatch job;
    job.set_lease("job-" + hello->token());
    (*job.mutable_secrets())["S"] = "v";
    call.write(job);
    call.read<pb::RunnerReport>();
    pb::Dispatch cancel;
    cancel.set_lease(job.lease());
    cancel.set_cancel(true);
    call.write(cancel);
    // Returns once the client has ended its request stream, so the server ends the session only
    // after the client's finish().
    call.read_all();
    return grpc::Status::OK;
  });
  auto queue = std::make_shared<RequestQueue<RunnerReport>>(io, 256);
  auto dispatches = run([&]() -> awaitable<std::vector<Dispatch>> {
    RunnerReport hello;
    hello.token = "t1";
    hello.capabilities = "{}";
    // Queued before the session is opened, so the first report is already waiting when the call
    // starts to read the queue.
    co_await queue->send(hello);
    auto stream = co_await client.Session(queue);
    std::vector<Dispatch> got;
    got.push_back(*co_await stream.next());
    RunnerReport beat;
    beat.heartbeat = true;
    // Uses the lease the server has just sent, so this report cannot be made before the first
    // dispatch has arrived.
    beat.running_leases = {got[0].lease};
    co_await queue->send(beat);
    got.push_back(*co_await stream.next());
    co_await queue->finish();
    // After finish() the server returns OK, and the reader sees that as an empty optional and not
    // as an exception.
    EXPECT_FALSE(co_await stream.next());
    co_return got;
  }());
  ASSERT_EQ(dispatches.size(), 2u);
  EXPECT_EQ(dispatches[0].lease, "job-t1");
  EXPECT_EQ(dispatches[0].secrets.at("S"), "v");
  EXPECT_TRUE(dispatches[1].cancel);
  auto reports = server.requests<pb::RunnerReport>("Session");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].capabilities(), "{}");
  EXPECT_TRUE(reports[1].heartbeat());
  EXPECT_EQ(reports[1].running_leases(0), "job-t1");
  EXPECT_TRUE(reports[1].token().empty());
}

TEST_F(ClientTest, SessionRefusedAtOnceFailsTheCall) {
  server.fail("Session", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who?"));
  auto queue = std::make_shared<RequestQueue<RunnerReport>>(io, 4);
  auto status = failure([&]() -> awaitable<void> {
    auto stream = co_await client.Session(queue);
    // The refusal may surface when the session is opened or on the first read. Both are inside the
    // coroutine, so either way failure() receives it.
    co_await stream.next();
  }());
  EXPECT_EQ(status.code(), StatusCode::kUnauthenticated);
}

TEST_F(ClientTest, ServerEndingTheSessionEndsTheStreamWhileTheQueueStaysOpen) {
  pb::Dispatch job;
  job.set_lease("L");
  server.stream_items<pb::Dispatch>("Session", {job});
  auto queue = std::make_shared<RequestQueue<RunnerReport>>(io, 4);
  auto leases = run([&]() -> awaitable<std::vector<std::string>> {
    co_await queue->send(RunnerReport{});
    auto stream = co_await client.Session(queue);
    std::vector<std::string> got;
    while (auto d = co_await stream.next()) got.push_back(d->lease);
    co_return got;
  }());
  EXPECT_EQ(leases, std::vector<std::string>{"L"});
  EXPECT_TRUE(queue->is_open());
  // It still takes items at once (a heartbeat queued after the end must not wait).
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue->try_send(RunnerReport{})) << i;
  server.wait_for_ended("Session", 1);
}

TEST_F(ClientTest, DroppingAStreamCancelsTheCall) {
  server.on("Session", [](ServerCall& call) {
    call.write(pb::Dispatch());
    call.wait_cancelled();
    return grpc::Status::OK;
  });
  auto queue = std::make_shared<RequestQueue<RunnerReport>>(io, 4);
  // Reading one item first makes sure the call is open on the server. The stream is then destroyed
  // as the coroutine ends, and that alone must cancel the call, since the handler waits for
  // nothing else.
  run([&]() -> awaitable<void> {
    auto stream = co_await client.Session(queue);
    co_await stream.next();
  }());
  server.wait_for_cancelled("Session", 1);
  EXPECT_TRUE(queue->is_open());
}

TEST_F(ClientTest, CancellingAWaitingReadCancelsTheCall) {
  server.on("Snapshot", [](ServerCall& call) {
    call.wait_cancelled();
    return grpc::Status::OK;
  });
  boost::asio::cancellation_signal abort;
  auto reader = [&]() -> awaitable<void> {
    auto stream = co_await client.Snapshot({"L"});
    // Posted rather than emitted directly, so the signal fires after the coroutine has suspended
    // in next(). Emitted here, it would come before there was a waiting read to cancel.
    boost::asio::post(io, [&] { abort.emit(boost::asio::cancellation_type::terminal); });
    co_await stream.next();
  };
  // Spawned by hand instead of through run(), because the cancellation slot has to be bound to the
  // completion token. The future holds the outcome until get() rethrows it.
  auto result = boost::asio::co_spawn(
      io, reader(), boost::asio::bind_cancellation_slot(abort.slot(), boost::asio::use_future));
  io.run();
  // A read cancelled by its own side ends with Asio's system_error, not with an RpcStatus, which
  // stands for the outcome of a call.
  EXPECT_THROW(result.get(), boost::system::system_error);
  server.wait_for_cancelled("Snapshot", 1);
}

TEST_F(ClientTest, CopiesShareTheChannelAndCallSideBySide) {
  ActionsClient copy = client;
  EXPECT_EQ(copy.channel(), client.channel());
  // The Snapshot handler answers only once Register has arrived: both calls are open at once.
  server.on("Snapshot", [this](ServerCall& call) {
    call.read_all();
    // If the two calls were made one after the other, this would wait for a Register that could
    // not start until Snapshot had ended.
    server.wait_for_calls("Register", 1);
    call.write(pb_source("p"));
    return grpc::Status::OK;
  });
  pb::Credential credential;
  credential.set_token("c");
  server.reply("Register", credential);
  using namespace boost::asio::experimental::awaitable_operators;
  auto [paths, token] = run([&]() -> awaitable<std::tuple<size_t, std::string>> {
    // Both closures are locals of the outer coroutine, so they and their captures stay alive until
    // the combined wait below is over.
    auto snapshot = [&]() -> awaitable<size_t> {
      auto stream = co_await copy.Snapshot({"L"});
      co_return (co_await read_all(stream)).size();
    };
    auto reg = [&]() -> awaitable<std::string> {
      co_return (co_await client.Register({"t", "n"})).token;
    };
    // The && operator runs both coroutines at once, waits for both and joins their results into
    // one tuple, with the item count first and the token second.
    co_return co_await (snapshot() && reg());
  }());
  EXPECT_EQ(paths, 1u);
  EXPECT_EQ(token, "c");
}

}  // namespace
}  // namespace qz::proto
