#include "runner/server_relay.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <optional>
#include <thread>
#include <vector>

#include <grpcpp/create_channel_posix.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/cancellable_wait.hpp"
#include "common/error.hpp"
#include "common/time_limit.hpp"
#include "platform/local_stream_pair.hpp"
#include "platform/os_error.hpp"
#include "platform/thread_name.hpp"
#include "proto/frame_guard.hpp"
#include "proto/serialization.hpp"

namespace qz {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Executor = asio::any_io_executor;
using asio::use_awaitable;

constexpr size_t kReadSize = 1024 * 1024;

// A timer used as a wake-up: wait() returns once notify() is called (or the timer's far
// expiry). Waiter and notifier run on one thread, so a notification between the waiter's
// check and its wait cannot happen.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // A wait whose coroutine is asked to stop throws operation_aborted.
  asio::awaitable<void> wait() {
    boost::system::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(use_awaitable, ignored));
    timer_.expires_at(asio::steady_timer::time_point::max());
    if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  asio::steady_timer timer_;
};

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError(ec.value()).message();
  return ec.message();
}

// Moves bytes both ways between the server's connection and the gRPC channel's end,
// through the frame guard. It runs on a thread of its own (one io_context, one thread), so
// no strand is needed and no hand-off between threads slows the bytes down.
template <typename Upstream>
class Relay : public std::enable_shared_from_this<Relay<Upstream>> {
 public:
  Relay(asio::any_io_executor executor, Upstream upstream,
        asio::local::stream_protocol::socket local, std::shared_ptr<void> keep)
      : keep_(std::move(keep)),
        up_(std::move(upstream)),
        local_(std::move(local)),
        guard_(proto::kMaxReceivedMessage),
        injected_(executor),
        handshake_(executor) {}

  void start() {
    auto self = this->shared_from_this();
    auto end = [self](std::exception_ptr) { self->close(); };
    asio::co_spawn(local_.get_executor(), from_server(), end);
    asio::co_spawn(local_.get_executor(), from_client(), end);
  }

  // Waits until the server has sent its SETTINGS (true) or the connection has ended.
  asio::awaitable<bool> server_handshake() {
    while (!guard_.server_settings_seen() && !closed_) co_await handshake_.wait();
    co_return guard_.server_settings_seen() && !closed_;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    up_.lowest_layer().close(ignored);
    local_.close(ignored);
    injected_.notify();
    handshake_.notify();
  }

 private:
  asio::awaitable<void> from_server() {
    std::string buffer(kReadSize, '\0'), to_server;
    proto::ClientBytes to_client;
    std::vector<asio::const_buffer> pieces;
    for (;;) {
      size_t n = co_await up_.async_read_some(asio::buffer(buffer), use_awaitable);
      to_server.clear();
      guard_.from_server(std::string_view(buffer.data(), n), to_client, to_server);
      if (guard_.server_settings_seen()) handshake_.notify();
      if (!to_server.empty()) {
        guards_frames_ += to_server;
        // Between two frames of the client's, with no write of its under way, the guard's
        // frames go out now; otherwise the client's side sends them at its next boundary.
        if (!client_writing_ && ends_frame_) {
          injecting_ = true;
          co_await send_guards_frames();
          injecting_ = false;
          injected_.notify();
        }
      }
      // What passes unchanged goes from the read buffer itself.
      pieces.clear();
      to_client.for_each(
          [&](std::string_view p) { pieces.push_back(asio::buffer(p.data(), p.size())); });
      if (!pieces.empty()) co_await asio::async_write(local_, pieces, use_awaitable);
    }
  }

  asio::awaitable<void> from_client() {
    std::string buffer(kReadSize, '\0');
    for (;;) {
      size_t n = co_await local_.async_read_some(asio::buffer(buffer), use_awaitable);
      size_t boundary = guard_.from_client(std::string_view(buffer.data(), n));
      while (injecting_ && !closed_) co_await injected_.wait();
      client_writing_ = true;
      if (boundary > 0) {
        co_await asio::async_write(up_, asio::buffer(buffer.data(), boundary), use_awaitable);
        ends_frame_ = true;
        co_await send_guards_frames();
      }
      if (boundary < n) {
        co_await asio::async_write(up_, asio::buffer(buffer.data() + boundary, n - boundary),
                                   use_awaitable);
        ends_frame_ = false;
      }
      client_writing_ = false;
    }
  }

  asio::awaitable<void> send_guards_frames() {
    while (!guards_frames_.empty()) {
      std::string frames = std::move(guards_frames_);
      guards_frames_.clear();
      co_await asio::async_write(up_, asio::buffer(frames), use_awaitable);
    }
  }

  std::shared_ptr<void> keep_;  // what the upstream needs alive (its TLS context)
  Upstream up_;
  asio::local::stream_protocol::socket local_;
  proto::FrameGuard guard_;
  std::string guards_frames_;  // the guard's own frames, waiting for a frame boundary
  bool ends_frame_ = false;    // what went to the server so far ends at a frame boundary
  bool client_writing_ = false;
  bool injecting_ = false;
  bool closed_ = false;
  Wakeup injected_, handshake_;
};

// The trust roots as an OpenSSL context that checks the server's certificate.
std::shared_ptr<ssl::context> tls_context(const std::string& roots_pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  BIO* bio = BIO_new_mem_buf(roots_pem.data(), int(roots_pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// The host without the brackets of an IPv6 address.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

asio::awaitable<tcp::socket> connect_tcp(Executor executor, std::string host, uint16_t port) {
  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  auto found = co_await resolver.async_resolve(host, std::to_string(port),
                                               asio::redirect_error(use_awaitable, ec));
  if (ec) throw Error(fmt::format("failed to resolve {}: {}", host, ec.message()));
  tcp::socket socket(executor);
  co_await asio::async_connect(socket, found, asio::redirect_error(use_awaitable, ec));
  if (ec) throw Error(fmt::format("failed to connect to {}:{}: {}", host, port, error_text(ec)));
  socket.set_option(tcp::no_delay(true));
  co_return socket;
}

asio::awaitable<void> tls_handshake(ssl::stream<tcp::socket>& stream, const std::string& host) {
  SSL* handle = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    // A name, not an address: it is also the name the server is asked for.
    SSL_set_tlsext_host_name(handle, host.c_str());
    SSL_set1_host(handle, host.c_str());
  }
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_set_alpn_protos(handle, kH2, sizeof kH2);
  boost::system::error_code ec;
  co_await stream.async_handshake(ssl::stream_base::client,
                                  asio::redirect_error(use_awaitable, ec));
  if (ec) {
    std::string text = "TLS handshake failed: " + ec.message();
    long verified = SSL_get_verify_result(handle);
    if (verified != X509_V_OK)
      text += fmt::format(" ({})", X509_verify_cert_error_string(verified));
    throw Error(text);
  }
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(handle, &protocol, &length);
  if (std::string_view(reinterpret_cast<const char*>(protocol), length) != "h2")
    throw Error("HTTP/2 was not negotiated.");
}

template <typename Upstream>
asio::awaitable<std::shared_ptr<grpc::Channel>> relay_channel(Executor executor, Upstream upstream,
                                                              std::shared_ptr<void> keep,
                                                              const ServerEndpoint& endpoint,
                                                              grpc::ChannelArguments args) {
  auto pair = platform::local_stream_pair(executor);
  std::string authority = endpoint.host + ":" + std::to_string(endpoint.port);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
  if (endpoint.tls) args.SetString(GRPC_ARG_HTTP2_SCHEME, "https");
  auto relay = std::make_shared<Relay<Upstream>>(executor, std::move(upstream),
                                                 std::move(pair.ours), std::move(keep));
  relay->start();
  auto channel = grpc::CreateCustomInsecureChannelFromFd(authority, pair.theirs, args);
  if (!co_await relay->server_handshake())
    throw Error("connection closed before the HTTP/2 handshake");
  co_return channel;
}

asio::awaitable<std::shared_ptr<grpc::Channel>> connect(Executor executor, ServerEndpoint endpoint,
                                                        grpc::ChannelArguments args) {
  // The trust roots are read before connecting: the server then hears from the runner at
  // once, and a server that gives a silent client little time does not hang up.
  auto context = endpoint.tls ? tls_context(endpoint.roots_pem) : nullptr;
  tcp::socket socket = co_await connect_tcp(executor, bare_host(endpoint.host), endpoint.port);
  if (!endpoint.tls)
    co_return co_await relay_channel(executor, std::move(socket), nullptr, endpoint, args);
  ssl::stream<tcp::socket> stream(std::move(socket), *context);
  co_await tls_handshake(stream, bare_host(endpoint.host));
  co_return co_await relay_channel(executor, std::move(stream), context, endpoint, args);
}

}  // namespace

asio::awaitable<std::shared_ptr<grpc::Channel>> open_relayed_channel(
    const ServerEndpoint& endpoint, grpc::ChannelArguments args,
    std::chrono::milliseconds timeout) {
  // The connection's own thread runs until the connection has ended and this call has let
  // go of it (the work guard); the thread then ends and takes the io_context with it.
  auto io = std::make_shared<asio::io_context>(1);
  auto work = asio::make_work_guard(*io);
  std::thread([io] {
    platform::name_this_thread("qz-relay");
    io->run();
  }).detach();
  Executor executor = io->get_executor();
  std::optional<std::shared_ptr<grpc::Channel>> channel;
  std::optional<std::string> failure;
  try {
    channel = co_await asio::co_spawn(
        executor, with_time_limit(timeout, connect(executor, endpoint, std::move(args))),
        use_awaitable);
  } catch (const boost::system::system_error& e) {
    failure = error_text(e.code());
  }
  work.reset();
  if (failure) throw Error(*failure);
  if (!channel) throw Error("connection timed out");
  co_return std::move(*channel);
}

}  // namespace qz
