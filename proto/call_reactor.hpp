// One gRPC call bridged into Asio. Every call kind runs as a bidirectional call: either a
// single request written and half-closed at once, or a request stream pumped from a
// RequestQueue by a coroutine. The reactor's reactions only record and try_send into
// capacity-1 channels, with two exceptions that let a stream of many messages flow
// without a thread hand-off per message: a completed read starts the next one while the
// read-ahead queue has room (proto/read_ahead.hpp), and a completed write starts the next
// one when a request is already waiting in the queue (or ends the request stream when
// its end mark is). Only when the queue is empty does the pump coroutine wait for the
// next request. Holds keep the call from finishing while a coroutine may still start an
// operation, and the reactor keeps itself alive until OnDone.
//
// No gRPC object may be destroyed inside a gRPC reaction: the reactor owns its
// ClientContext, which may hold the last reference to the channel, and a channel that
// goes away on gRPC's own polling thread can take the shared callback queue with it
// while that thread still polls it. So OnDone never drops the last reference itself; it
// hands it to the executor the call was started on. The reactor also counts as work on
// that executor until it is destroyed, so an io_context that runs the call does not run
// out of work (and is not torn down) while the call is still ending.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "proto/read_ahead.hpp"
#include "proto/request_queue.hpp"
#include "proto/rpc_status.hpp"
#include "proto/serialization.hpp"

namespace qz::proto::detail {

namespace asio = boost::asio;

RpcStatus to_rpc_status(const grpc::Status& status);

// How far a response stream is read ahead of its reader: a number of messages and a byte
// budget, whichever is reached first.
inline constexpr size_t kReadAheadMessages = 64;
inline constexpr size_t kReadAheadBytes = 16u << 20;

// What a response stream reads from, whatever its request type.
template <typename Resp>
class ResponseSource {
 public:
  virtual ~ResponseSource() = default;
  // The next message; nothing once the server ended the call with OK; throws the status.
  virtual asio::awaitable<std::optional<Resp>> read() = 0;
  // Gives up the call: cancels it unless it has already finished.
  virtual void abandon() = 0;
};

template <typename Req, typename Resp>
class CallReactor final : public grpc::ClientBidiReactor<Req, Received<Resp>>,
                          public ResponseSource<Resp> {
  using Flag = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  explicit CallReactor(const asio::any_io_executor& executor)
      : executor_(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
        metadata_(executor, 1),
        read_ready_(executor, 1),
        write_done_(executor, 1),
        done_(executor, 1) {}

  // A call with one request, half-closed at once.
  static std::shared_ptr<CallReactor> start(const asio::any_io_executor& executor,
                                            const std::shared_ptr<grpc::Channel>& channel,
                                            const std::string& method, Req request) {
    auto call = std::make_shared<CallReactor>(executor);
    call->request_ = std::move(request);
    call->prepare(call, channel, method);
    call->StartWriteLast(&call->request_, grpc::WriteOptions());
    call->AddHold();  // the reading side
    call->StartCall();
    return call;
  }

  // A call whose requests are taken from `queue` until its end mark or its closing.
  static std::shared_ptr<CallReactor> start(const asio::any_io_executor& executor,
                                            const std::shared_ptr<grpc::Channel>& channel,
                                            const std::string& method,
                                            std::shared_ptr<RequestQueue<Req>> queue) {
    auto call = std::make_shared<CallReactor>(executor);
    call->requests_ = queue;
    call->prepare(call, channel, method);
    call->AddMultipleHolds(2);  // the reading side and the writing side
    call->StartCall();
    auto pump_executor = queue->get_executor();
    asio::co_spawn(pump_executor, pump(call, std::move(queue)), asio::detached);
    return call;
  }

  // Waits for the response headers; a call the server refuses at once throws here.
  asio::awaitable<void> wait_headers() {
    auto [ec, ok] = co_await metadata_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      abandon();
      throw boost::system::system_error(ec);
    }
    if (!ok) {
      co_await read_status();  // throws unless the call ended with OK
      ended_ = true;
    }
  }

  asio::awaitable<std::optional<Resp>> read() override {
    if (failure_) throw *failure_;
    if (ended_) co_return std::nullopt;
    if (broken_) throw boost::system::system_error(asio::error::operation_aborted);
    while (true) {
      auto taken = read_ahead_.take([this] { this->StartRead(&incoming_); });
      if (taken.frame) {
        if (taken.frame->failure) {
          failure_ = std::move(taken.frame->failure);
          abandon();
          throw *failure_;
        }
        co_return std::move(*taken.frame->message);
      }
      if (taken.end) break;
      auto [ec] = co_await read_ready_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {  // the waiting task was cancelled: the read stays with gRPC, the call is dropped
        broken_ = true;
        abandon();
        throw boost::system::system_error(ec);
      }
    }
    co_await read_status();
    ended_ = true;
    co_return std::nullopt;
  }

  // Stops reading and waits for the call's final status; throws it unless it is OK.
  asio::awaitable<void> read_status() {
    release_reader();
    stop_writer();
    if (!status_seen_.load()) {
      auto [ec] = co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        broken_ = true;
        this->context_.TryCancel();
        throw boost::system::system_error(ec);
      }
    }
    if (!status_->ok()) {
      failure_ = to_rpc_status(*status_);
      throw *failure_;
    }
  }

  void abandon() override {
    if (!status_seen_.load()) context_.TryCancel();
    stop_writer();
    release_reader();
  }

  // Reactions: each only records and signals.
  void OnReadInitialMetadataDone(bool ok) override {
    metadata_.try_send(boost::system::error_code{}, ok);
  }
  void OnReadDone(bool ok) override {
    if (ok) {
      bool last = incoming_.failure.has_value();
      size_t bytes = incoming_.bytes;
      bool more = read_ahead_.received(std::exchange(incoming_, {}), bytes, last);
      if (more) this->StartRead(&incoming_);  // allowed here: this reaction keeps the call
    } else {
      read_ahead_.ended();
    }
    read_ready_.try_send(boost::system::error_code{});
  }
  void OnWriteDone(bool ok) override {
    Next next = ok ? write_next() : Next::kOver;
    if (next == Next::kWritten) return;  // this reaction has started the next write
    write_done_.try_send(boost::system::error_code{}, next == Next::kQueueEmpty);
  }
  void OnDone(const grpc::Status& status) override {
    status_ = status;
    status_seen_.store(true);
    done_.try_send(boost::system::error_code{});
    // The last thing done here: from now on the reactor may be destroyed at any moment,
    // on the executor's thread.
    asio::any_io_executor executor = executor_;
    asio::post(executor, [keep = std::move(self_)] {});
  }

  // gRPC has given the call's final status (OnDone has run).
  bool ended() const noexcept { return status_seen_.load(); }

 private:
  void prepare(std::shared_ptr<CallReactor> self, const std::shared_ptr<grpc::Channel>& channel,
               const std::string& method) {
    self_ = std::move(self);
    grpc::TemplatedGenericStub<Req, Received<Resp>> stub(channel);
    stub.PrepareBidiStreamingCall(&context_, method, grpc::StubOptions(), this);
  }

  void release_reader() {
    read_ahead_.stop();  // before the hold goes: no read may start on a finished call
    if (!reader_released_.exchange(true)) this->RemoveHold();
  }

  // Tells the request pump to stop. A pump waiting for the next request is woken by an
  // end mark put into the queue; the pump then sees the flag and stops without ending
  // the request stream. (The pump never races its receive against another wait: in this
  // Boost version, cancelling the only waiting receive of a buffered channel leaves the
  // channel refusing every later send as if it were full.)
  void stop_writer() {
    if (writer_stopped_.exchange(true)) return;
    if (auto queue = requests_.lock()) queue->try_send_end();
  }

  // Passes what the queue gave the writer to the call: true when a request was written,
  // false when the request stream is over (the end mark or a closed queue, after which
  // the stream is half-closed, or a stop of the writer).
  bool write_taken(boost::system::error_code ec, std::optional<Req> item) {
    if (writer_stopped_.load()) return false;  // the call ended or was dropped
    if (ec || !item) {
      this->StartWritesDone();
      return false;
    }
    outgoing_ = std::move(*item);
    this->StartWrite(&outgoing_);
    return true;
  }

  // What a completed write is followed by.
  enum class Next { kWritten, kQueueEmpty, kOver };

  // In OnWriteDone: writes the next request when the queue holds one already (or ends the
  // stream at its end mark) without waiting; an empty queue is left to the pump.
  Next write_next() {
    if (writer_stopped_.load()) return Next::kOver;
    auto requests = requests_.lock();
    if (!requests) return Next::kOver;
    std::optional<bool> written;
    requests->channel().try_receive([&](boost::system::error_code ec, std::optional<Req> item) {
      written = write_taken(ec, std::move(item));
    });
    if (!written) return Next::kQueueEmpty;
    return *written ? Next::kWritten : Next::kOver;
  }

  // Moves requests from the queue into the call until the queue closes (then half-close)
  // or the call ends. Once a write has completed, its reaction writes the requests that
  // are already queued; the pump only waits for the queue when it was found empty.
  static asio::awaitable<void> pump(std::shared_ptr<CallReactor> call,
                                    std::shared_ptr<RequestQueue<Req>> queue) {
    while (true) {
      auto [ec, item] =
          co_await queue->channel().async_receive(asio::as_tuple(asio::use_awaitable));
      if (!call->write_taken(ec, std::move(item))) break;
      auto [wec, wait_for_queue] =
          co_await call->write_done_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (wec || !wait_for_queue) break;
    }
    call->RemoveHold();
  }

  asio::any_io_executor executor_;  // tracks work until the reactor is gone
  grpc::ClientContext context_;
  std::shared_ptr<CallReactor> self_;
  Req request_{};
  Req outgoing_{};
  Received<Resp> incoming_;  // the read outstanding with gRPC
  ReadAhead<Received<Resp>> read_ahead_{kReadAheadMessages, kReadAheadBytes};
  Flag metadata_;
  Signal read_ready_;  // a read completed
  Flag write_done_;
  Signal done_;
  std::weak_ptr<RequestQueue<Req>> requests_;  // the request stream's queue, if any
  std::atomic<bool> writer_stopped_{false};
  std::optional<grpc::Status> status_;  // written in OnDone, read after done_ signals
  std::atomic<bool> status_seen_{false};
  std::atomic<bool> reader_released_{false};
  std::optional<RpcStatus> failure_;
  bool ended_ = false;
  bool broken_ = false;
};

}  // namespace qz::proto::detail
