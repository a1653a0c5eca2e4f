// A real gRPC server on 127.0.0.1 (an ephemeral port) that plays the Actions service for
// tests. It speaks through the protobuf classes generated from proto/actions.proto, so
// every test that crosses the wire checks the runner's codec against an independent one.
//
// Scripting: each method ("Register", "Control", "Session", "Snapshot", "Chunks",
// "Upload", "Restore") has a handler that runs on its own thread for every call, after
// the response headers have gone out. Without one, a call reads every request (on
// Session: until the client ends its stream) and then answers an empty message
// (Register, Control, Upload) or ends its stream with OK and no items. The helpers
// reply/stream/fail/raw install common handlers that first read every request, except
// on Session, where they answer at once without reading; on() installs any handler,
// which uses ServerCall to read and write as it likes. Handlers may be replaced at any
// time, also from another thread; a call uses the handler in place when it starts.
//
// Recording: every request message a handler reads (the default handlers read them all)
// is kept per method in arrival order; wait_for_* block on a condition variable (with a
// long safety limit that fails the test) until the count is reached.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include "proto/actions.pb.h"

namespace qz::test {

namespace pb = qz::actions::v1;

class ServerCallReactor;

// One call as the server's handler sees it. Reads and writes block the handler thread.
class ServerCall {
 public:
  virtual ~ServerCall() = default;
  // The method's name, e.g. "Session".
  virtual const std::string& method() const = 0;
  // The next request frame; nothing once the client has half-closed or the call is gone.
  virtual std::optional<std::string> read_raw() = 0;
  // Reads the next request frame and drops it without copying or recording it (a
  // benchmark's sink); its length, or nothing once the client has half-closed.
  virtual std::optional<size_t> skip() = 0;
  // Reads and drops every remaining request frame like skip(), each read started from the
  // completion of the one before, without a return to the handler in between (a
  // benchmark's sink that keeps up with its client); the frames' count and total length.
  struct Skipped {
    size_t frames = 0;
    uint64_t bytes = 0;
  };
  virtual Skipped skip_all() = 0;
  // Sends `bytes` as one response frame, whatever they hold; false when the call is gone.
  virtual bool write_raw(std::string bytes) = 0;
  // Sends `frames` as response frames in order, each written as soon as the one before
  // has gone out, without a return to the handler in between; false when a write failed
  // or the call is gone.
  virtual bool write_all_raw(std::vector<std::string> frames) = 0;
  // Blocks until the client cancels the call (true) or it otherwise ends (false).
  virtual bool wait_cancelled() = 0;

  // The next request parsed by the generated class; a frame it cannot parse fails the test.
  template <typename M>
  std::optional<M> read() {
    auto bytes = read_raw();
    if (!bytes) return std::nullopt;
    M message;
    if (!message.ParseFromString(*bytes)) throw std::runtime_error("request does not parse");
    return message;
  }
  bool write(const google::protobuf::Message& message) {
    return write_raw(message.SerializeAsString());
  }
  // Reads (and so records) every remaining request.
  void read_all() {
    while (read_raw()) {
    }
  }
};

using Handler = std::function<grpc::Status(ServerCall&)>;

// A PEM certificate chain and its private key, to serve TLS instead of plain text.
struct TlsIdentity {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

class ReferenceServer {
 public:
  // `port` 0 takes any free port; another port is taken as given (a test that restarts
  // a server where a runner expects it).
  explicit ReferenceServer(std::optional<TlsIdentity> tls = std::nullopt, int port = 0);
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  // A plain-text channel to this server with the runner's channel arguments.
  std::shared_ptr<grpc::Channel> channel() const;

  // Installs the handler of `method` for the calls that start from now on.
  void on(const std::string& method, Handler handler);
  // Reads every request, then answers `response` with OK.
  void reply(const std::string& method, const google::protobuf::Message& response);
  // Reads every request, then sends the serialised `items` and ends with `end`.
  void stream(const std::string& method, std::vector<std::string> items,
              grpc::Status end = grpc::Status::OK);
  template <typename M>
  void stream_items(const std::string& method, const std::vector<M>& items,
                    grpc::Status end = grpc::Status::OK) {
    std::vector<std::string> frames;
    for (const auto& item : items) frames.push_back(item.SerializeAsString());
    stream(method, std::move(frames), std::move(end));
  }
  // Reads every request, then ends the call with `status` and no message.
  void fail(const std::string& method, grpc::Status status);
  // Raw mode: reads every request, sends each of `frames` as it stands, ends with `end`.
  void raw(const std::string& method, std::vector<std::string> frames,
           grpc::Status end = grpc::Status::OK);

  // Request frames recorded for `method`, in arrival order.
  std::vector<std::string> requests_raw(const std::string& method) const;
  // Drops the request frames recorded for `method` so far (a test that makes many calls).
  void forget_requests(const std::string& method);
  template <typename M>
  std::vector<M> requests(const std::string& method) const {
    return parse_all<M>(requests_raw(method));
  }
  // Waits until `count` requests of `method` were recorded and returns all recorded.
  template <typename M>
  std::vector<M> wait_for_requests(const std::string& method, size_t count) const {
    return parse_all<M>(wait_for_raw_requests(method, count));
  }
  std::vector<std::string> wait_for_raw_requests(const std::string& method, size_t count) const;

  // Calls of `method` that have started, that the client cancelled, that have ended.
  size_t calls(const std::string& method) const;
  void wait_for_calls(const std::string& method, size_t count) const;
  void wait_for_cancelled(const std::string& method, size_t count) const;
  void wait_for_ended(const std::string& method, size_t count) const;

  class Impl;  // the generic service and the per-call reactors

 private:
  struct MethodLog {
    std::vector<std::string> requests;
    size_t started = 0;
    size_t cancelled = 0;
    size_t ended = 0;
  };
  template <typename M>
  static std::vector<M> parse_all(const std::vector<std::string>& frames) {
    std::vector<M> out;
    for (const auto& frame : frames) {
      M message;
      if (!message.ParseFromString(frame))
        throw std::runtime_error("recorded request does not parse");
      out.push_back(std::move(message));
    }
    return out;
  }
  void wait_until(const std::function<bool()>& ready, const std::string& what) const;

  friend class Impl;
  friend class ServerCallReactor;
  Handler handler_for(const std::string& method) const;
  void note(const std::string& method, const std::function<void(MethodLog&)>& change);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, MethodLog> log_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace qz::test
