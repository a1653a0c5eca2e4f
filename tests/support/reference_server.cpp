/*
 * Runs a generic callback gRPC server whose calls are scripted by blocking handlers. For each
 * known method, CreateReactor counts the call, picks the current handler and starts a thread that
 * runs it against a ServerCallReactor. The handler starts one gRPC operation at a time and sleeps
 * on the call's condition variable until the matching reaction has recorded the result. What
 * happens is also noted in the server's log under a second mutex, on which the wait functions
 * block. Destruction goes in order: shut the server down, wait for it, then join the threads.
 */
#include "tests/support/reference_server.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "proto/actions_client.hpp"

namespace qz::test {

namespace {

// Waits in tests are for things that will happen; this only turns a hang into a failure.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

// The names a handler can be installed for; a call to another method is not scripted.
const std::set<std::string> kMethods = {"Register", "Control", "Session", "Snapshot",
                                        "Chunks",   "Upload",  "Restore"};

// A ByteBuffer may consist of several slices, so they are joined in order. If the dump fails, the
// result is empty.
std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Dump(&slices).ok())
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// These methods have a single response message, so the default handler must write one before it
// returns OK; the others may end without one.
bool answers_once(const std::string& method) {
  return method == "Register" || method == "Control" || method == "Upload";
}

// The scripted answers wait for the whole request stream, except on Session, whose
// client keeps sending until it is told to stop: there they answer at once.
void read_requests(ServerCall& call) {
  if (call.method() != "Session") call.read_all();
}

}  // namespace

// One call: a server reactor whose reactions record and notify, and a handler thread
// that drives it with blocking reads and writes.
class ServerCallReactor final : public grpc::ServerGenericBidiReactor, public ServerCall {
 public:
  ServerCallReactor(ReferenceServer& server, std::string method)
      : server_(server), method_(std::move(method)) {}

  const std::string& method() const override { return method_; }

  std::optional<std::string> read_raw() override {
    // The lock guards the flags shared with the reactions. It is let go before note, so the call's
    // lock is not held while the server's is taken.
    std::unique_lock lock(mutex_);
    if (!read_frame(lock)) return std::nullopt;
    std::string bytes = to_bytes(incoming_);
    incoming_.Clear();
    lock.unlock();
    server_.note(method_, [&](auto& log) { log.requests.push_back(bytes); });
    return bytes;
  }

  std::optional<size_t> skip() override {
    std::unique_lock lock(mutex_);
    if (!read_frame(lock)) return std::nullopt;
    size_t length = incoming_.Length();
    incoming_.Clear();
    return length;
  }

  Skipped skip_all() override {
    std::unique_lock lock(mutex_);
    // After the end of the request stream no new read may start, so a second call reports zero
    // frames.
    if (half_closed_ || done_) return {};
    skipped_ = {};
    skipping_ = true;
    // Stays true across the whole chain of reads. OnReadDone clears it when a read fails, which is
    // the one way this wait ends.
    reading_ = true;
    lock.unlock();
    StartRead(&incoming_);
    lock.lock();
    changed_.wait(lock, [&] { return !reading_; });
    skipping_ = false;
    half_closed_ = true;
    return skipped_;
  }

  bool write_raw(std::string bytes) override {
    std::unique_lock lock(mutex_);
    if (done_) return false;
    grpc::Slice slice(bytes);
    // The buffer is a member because gRPC needs it until OnWriteDone, after this function has let
    // go of the lock.
    outgoing_ = grpc::ByteBuffer(&slice, 1);
    writing_ = true;
    lock.unlock();
    StartWrite(&outgoing_);
    lock.lock();
    changed_.wait(lock, [&] { return !writing_; });
    return write_ok_;
  }

  bool write_all_raw(std::vector<std::string> frames) override {
    std::unique_lock lock(mutex_);
    if (done_) return false;
    // With no frame there would be no completion to wake the wait below.
    if (frames.empty()) return true;
    batch_ = std::move(frames);
    batch_next_ = 0;
    batch_ok_ = true;
    writing_ = true;
    load_next_frame();
    lock.unlock();
    StartWrite(&outgoing_);
    lock.lock();
    changed_.wait(lock, [&] { return !writing_; });
    // An empty batch_ is how OnWriteDone recognises a single write, so it must not keep old
    // frames.
    batch_.clear();
    return batch_ok_;
  }

  bool wait_cancelled() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cancelled_ || done_; });
    return cancelled_;
  }

  // The handler thread: headers first, then the script, then the final status.
  void run(Handler handler) {
    StartSendInitialMetadata();
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return metadata_sent_; });
    }
    grpc::Status status;
    // An exception that left the thread would end the process, so it becomes an INTERNAL status
    // that the client sees.
    try {
      status = handler(*this);
    } catch (const std::exception& e) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, std::string("handler failed: ") + e.what());
    }
    Finish(status);
    std::unique_lock lock(mutex_);
    // OnDone is gRPC's last reaction on a call. Waiting for it means that a joined thread leaves a
    // reactor gRPC has finished with.
    changed_.wait(lock, [&] { return done_; });
  }

  void OnSendInitialMetadataDone(bool) override {
    update([&] { metadata_sent_ = true; });
  }
  void OnReadDone(bool ok) override {
    // Reads run one at a time, so the reaction can update the counts without the lock. A failed
    // read falls through to the update below, which wakes skip_all.
    if (ok && skipping_) {  // skip_all: count and drop, then read on from here
      ++skipped_.frames;
      skipped_.bytes += incoming_.Length();
      incoming_.Clear();
      StartRead(&incoming_);
      return;
    }
    update([&] {
      read_ok_ = ok;
      reading_ = false;
    });
  }
  void OnWriteDone(bool ok) override {
    bool more = false;
    update([&] {
      write_ok_ = ok;
      // With three frames, write_all_raw loads the first and leaves batch_next_ at 1. The first
      // two completions load the other two, and the third finds batch_next_ at 3 and clears
      // writing_. A failed write ends the batch early.
      if (!batch_.empty()) {
        batch_ok_ = batch_ok_ && ok;
        more = ok && batch_next_ < batch_.size();
        if (more) load_next_frame();
      }
      writing_ = more;
    });
    if (more) StartWrite(&outgoing_);  // the next frame of write_all_raw
  }
  void OnCancel() override {
    update([&] { cancelled_ = true; });
    server_.note(method_, [](auto& log) { ++log.cancelled; });
  }
  void OnDone() override {
    // The end is logged before done_ is set, so it is on record by the time the handler thread can
    // finish.
    server_.note(method_, [](auto& log) { ++log.ended; });
    update([&] { done_ = true; });
  }

 private:
  // Reads the next request frame into incoming_ (the lock is let go while gRPC reads);
  // false once the client has half-closed or the call is gone.
  bool read_frame(std::unique_lock<std::mutex>& lock) {
    // Expects the lock to be held and returns with it held again, so the caller can take incoming_
    // at once.
    if (half_closed_ || done_) return false;
    reading_ = true;
    lock.unlock();
    StartRead(&incoming_);
    lock.lock();
    changed_.wait(lock, [&] { return !reading_; });
    // A failed read means that no more requests will come, so later reads return at once without
    // asking gRPC.
    if (!read_ok_) half_closed_ = true;
    return read_ok_;
  }

  // Changes the state under the lock and wakes the handler thread, which checks its own condition
  // again.
  template <typename F>
  void update(F change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }

  // With the lock held: the next frame of the batch into outgoing_.
  void load_next_frame() {
    grpc::Slice slice(batch_[batch_next_++]);
    outgoing_ = grpc::ByteBuffer(&slice, 1);
  }

  ReferenceServer& server_;
  std::string method_;
  std::vector<std::string> batch_;  // frames of write_all_raw
  size_t batch_next_ = 0;
  bool batch_ok_ = true;
  std::mutex mutex_;
  std::condition_variable changed_;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer outgoing_;
  bool metadata_sent_ = false, reading_ = false, read_ok_ = false, half_closed_ = false;
  bool writing_ = false, write_ok_ = false, cancelled_ = false, done_ = false;
  // Set by skip_all (under the lock) before its first read and cleared after its last:
  // the reactions in between read it without the lock.
  std::atomic<bool> skipping_ = false;
  Skipped skipped_;
};

class ReferenceServer::Impl final : public grpc::CallbackGenericService {
 public:
  explicit Impl(ReferenceServer& server) : server_(server) {}

  ~Impl() override {
    // Destroying a thread that is still joinable ends the process, and each thread uses its
    // reactor, so the joins come before calls_ is destroyed.
    for (auto& call : calls_) call.thread.join();
  }

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    const std::string& path = context->method();
    // The path "/qz.actions.v1.Actions/Session" gives "Session". A wrong service or an unknown
    // name goes to the base class, which answers UNIMPLEMENTED.
    std::string method = path.substr(path.rfind('/') + 1);
    if (path.rfind("/qz.actions.v1.Actions/", 0) != 0 || !kMethods.count(method))
      return grpc::CallbackGenericService::CreateReactor(context);
    server_.note(method, [](auto& log) { ++log.started; });
    auto reactor = std::make_unique<ServerCallReactor>(server_, method);
    auto* raw = reactor.get();
    // The handler is copied at the start of the call, so a later on() does not affect this one.
    qz::test::Handler handler = server_.handler_for(method);
    std::lock_guard lock(mutex_);
    // The list owns the reactor until the server is destroyed; gRPC and the thread use the plain
    // pointer.
    calls_.push_back({std::move(reactor), std::thread([raw, handler] { raw->run(handler); })});
    return raw;
  }

 private:
  struct Call {
    std::unique_ptr<ServerCallReactor> reactor;
    std::thread thread;
  };
  ReferenceServer& server_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

ReferenceServer::ReferenceServer(std::optional<TlsIdentity> tls, int port)
    : impl_(std::make_unique<Impl>(*this)) {
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (tls) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->private_key_pem, tls->cert_chain_pem});
    credentials = grpc::SslServerCredentials(options);
  }
  grpc::ServerBuilder builder;
  // gRPC writes the port it bound into port_, which is how port 0 turns into a real number; it
  // stays 0 when binding fails.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &port_);
  // A limit of -1 means no limit on the size of a message.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterCallbackGenericService(impl_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("the reference server did not start");
}

ReferenceServer::~ReferenceServer() {
  // Calls still open after five seconds are cancelled, which wakes handlers blocked in a read, a
  // write or wait_cancelled.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
  impl_.reset();  // joins the handler threads
}

std::string ReferenceServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::shared_ptr<grpc::Channel> ReferenceServer::channel() const {
  return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(),
                                   qz::proto::channel_arguments());
}

void ReferenceServer::on(const std::string& method, Handler handler) {
  if (!kMethods.count(method)) throw std::invalid_argument("no such method: " + method);
  std::lock_guard lock(mutex_);
  handlers_[method] = std::move(handler);
}

void ReferenceServer::reply(const std::string& method, const google::protobuf::Message& response) {
  // The response is serialised now, so later changes to the caller's message have no effect.
  on(method, [bytes = response.SerializeAsString()](ServerCall& call) {
    read_requests(call);
    call.write_raw(bytes);
    return grpc::Status::OK;
  });
}

void ReferenceServer::stream(const std::string& method, std::vector<std::string> items,
                             grpc::Status end) {
  raw(method, std::move(items), std::move(end));
}

void ReferenceServer::fail(const std::string& method, grpc::Status status) {
  on(method, [status](ServerCall& call) {
    read_requests(call);
    return status;
  });
}

void ReferenceServer::raw(const std::string& method, std::vector<std::string> frames,
                          grpc::Status end) {
  on(method, [frames = std::move(frames), end](ServerCall& call) {
    read_requests(call);
    // A failed write means that the call is gone, so the remaining frames are dropped.
    for (const auto& frame : frames)
      if (!call.write_raw(frame)) break;
    return end;
  });
}

Handler ReferenceServer::handler_for(const std::string& method) const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the handler runs without the lock and on() can replace the entry meanwhile.
  if (auto it = handlers_.find(method); it != handlers_.end()) return it->second;
  bool once = answers_once(method);
  return [once](ServerCall& call) {
    call.read_all();
    if (once) call.write_raw("");  // the empty message of Credential and Ack
    return grpc::Status::OK;
  };
}

// The change runs with the lock held, so it must not call back into the server's locking methods.
// Each change wakes the waiters.
void ReferenceServer::note(const std::string& method,
                           const std::function<void(MethodLog&)>& change) {
  std::lock_guard lock(mutex_);
  change(log_[method]);
  changed_.notify_all();
}

// The condition also runs with the lock held, so callers read log_ directly; calls() would lock
// the same mutex again. Running out of time throws, naming what was awaited.
void ReferenceServer::wait_until(const std::function<bool()>& ready,
                                 const std::string& what) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, kSafetyLimit, ready))
    throw std::runtime_error("the reference server never saw " + what);
}

std::vector<std::string> ReferenceServer::requests_raw(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = log_.find(method);
  return it == log_.end() ? std::vector<std::string>{} : it->second.requests;
}

void ReferenceServer::forget_requests(const std::string& method) {
  std::lock_guard lock(mutex_);
  auto it = log_.find(method);
  if (it != log_.end()) it->second.requests.clear();
}

std::vector<std::string> ReferenceServer::wait_for_raw_requests(const std::string& method,
                                                                size_t count) const {
  // The count check comes first because at() throws for a method that has no log entry yet.
  wait_until([&] { return log_.count(method) && log_.at(method).requests.size() >= count; },
             std::to_string(count) + " requests of " + method);
  // Takes the lock anew, so the result can hold more than the awaited number of requests.
  return requests_raw(method);
}

size_t ReferenceServer::calls(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = log_.find(method);
  return it == log_.end() ? 0 : it->second.started;
}

void ReferenceServer::wait_for_calls(const std::string& method, size_t count) const {
  wait_until([&] { return count == 0 || (log_.count(method) && log_.at(method).started >= count); },
             std::to_string(count) + " calls of " + method);
}

// Counts cancellations as OnCancel records them; the call itself may not have ended yet, which
// wait_for_ended covers.
void ReferenceServer::wait_for_cancelled(const std::string& method, size_t count) const {
  wait_until(
      [&] { return count == 0 || (log_.count(method) && log_.at(method).cancelled >= count); },
      std::to_string(count) + " cancelled calls of " + method);
}

void ReferenceServer::wait_for_ended(const std::string& method, size_t count) const {
  // Nothing to wait for when no call is expected, also before any call of the method.
  wait_until([&] { return count == 0 || (log_.count(method) && log_.at(method).ended >= count); },
             std::to_string(count) + " ended calls of " + method);
}

}  // namespace qz::test
