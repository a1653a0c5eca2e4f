#include "runner/channel.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include <grpc/support/log.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "platform/environment.hpp"
#include "platform/file.hpp"
#include "proto/actions_client.hpp"
#include "runner/server_uri.hpp"
#include "runner/web_roots.hpp"

namespace qz {

namespace {

// Every certificate of the extra roots must parse; a text with none adds nothing.
void check_pem_roots(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  bool ok = true;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) X509_free(cert);
  unsigned long err = ERR_peek_last_error();
  if (err != 0 &&
      !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    ok = false;
  }
  ERR_clear_error();
  BIO_free(bio);
  if (!ok) throw Error("transport error", {"Error parsing TLS certificate."});
}

std::shared_ptr<grpc::ChannelCredentials> tls_credentials() {
  std::string roots(web_roots_pem());
  if (std::optional<std::string> ca = platform::env_var("QZ_TLS_CA")) {
    auto bytes = platform::read_file(*ca);
    std::string extra(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    check_pem_roots(extra);
    roots += "\n";
    roots += extra;
  }
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(roots);
  return grpc::SslCredentials(options);
}

grpc::ChannelArguments channel_arguments(const ChannelSettings& s) {
  grpc::ChannelArguments args = proto::channel_arguments();
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, int(s.keepalive_interval.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, int(s.keepalive_timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A connection attempt, also a later reconnection, gives up after the connect time-out.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, int(s.connect_timeout.count()));
  // Nothing is retried, and every channel has a connection of its own.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

// Why the channel could not connect: a call that must fail at once carries the last
// connection error in its status.
std::string connection_failure(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  grpc::Slice empty("", 0);
  grpc::ByteBuffer request(&empty, 1), response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/qz.actions.v1.Actions/ConnectionCheck", grpc::StubOptions(), &request,
                 &response, [&](grpc::Status status) { done.set_value(status); });
  grpc::Status status = done.get_future().get();
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return "connection timed out";
  // gRPC names a TLS server that did not agree to HTTP/2 by the check that failed.
  if (status.error_message().find("missing selected ALPN property") != std::string::npos)
    return "HTTP/2 was not negotiated.";
  return status.error_message();
}

// The runner prints only its own lines; the gRPC library's log stays quiet.
void silence_grpc_log() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function([](gpr_log_func_args*) {}); });
}

}  // namespace

asio::awaitable<std::shared_ptr<grpc::Channel>> open_server_channel(std::string_view server,
                                                                    ChannelSettings settings) {
  silence_grpc_log();
  ServerUri uri = parse_server_uri(server);
  bool tls = check_server_origin(server, uri);
  auto credentials = tls ? tls_credentials() : grpc::InsecureChannelCredentials();
  std::string target = uri.host + ":" + std::to_string(uri.port.value_or(tls ? 443 : 80));
  auto channel = grpc::CreateCustomChannel(target, credentials, channel_arguments(settings));

  auto deadline = std::chrono::system_clock::now() + settings.connect_timeout;
  std::string failure = co_await spawn_blocking([channel, deadline]() -> std::string {
    // Wait for the first attempt to end: ready, or failed (no waiting for a retry).
    auto state = channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        return connection_failure(channel);
      }
      // The server took the connection but never answered in time.
      if (!channel->WaitForStateChange(state, deadline)) return "connection timed out";
      state = channel->GetState(true);
    }
    return {};
  });
  if (!failure.empty()) throw Error("transport error", {failure});
  co_return channel;
}

}  // namespace qz

namespace qz {

asio::awaitable<proto::ActionsClient> connect_server(std::string_view server,
                                                     ChannelSettings settings) {
  co_return proto::ActionsClient(co_await open_server_channel(server, settings));
}

}  // namespace qz
