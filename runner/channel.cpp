/*
 * Opens the gRPC channel in a fixed order: the log is silenced, the server text is parsed and
 * checked, the endpoint is built, and then the coroutine waits for the relayed connection. Trust
 * roots are gathered just for TLS, before the connect, so a bad extra certificate ends the call
 * without any connection attempt. connect_server() wraps the resulting channel in a client.
 */
#include "runner/channel.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include <grpc/support/log.h>

#include <grpcpp/support/channel_arguments.h>

#include "common/error.hpp"
#include "platform/environment.hpp"
#include "platform/file.hpp"
#include "proto/actions_client.hpp"
#include "runner/server_relay.hpp"
#include "runner/server_uri.hpp"
#include "runner/web_roots.hpp"

namespace qz {

namespace {

// Every certificate of the extra roots must parse; a text with none adds nothing.
void check_pem_roots(const std::string& pem) {
  // The BIO reads the string's memory without copying it, so pem must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  bool ok = true;
  // Errors left on this thread by earlier OpenSSL calls would otherwise be taken for a parse
  // failure below.
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) X509_free(cert);
  // The loop stops on null both at the end of the text and at a broken certificate. "No start
  // line" as the last error means the end was reached; another error means a refusal.
  unsigned long err = ERR_peek_last_error();
  if (err != 0 &&
      !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    ok = false;
  }
  ERR_clear_error();
  BIO_free(bio);
  if (!ok) throw Error("transport error", {"Error parsing TLS certificate."});
}

// The compiled-in web roots, and the PEM file named by QZ_TLS_CA when it is set.
std::string trust_roots() {
  std::string roots(web_roots_pem());
  if (std::optional<std::string> ca = platform::env_var("QZ_TLS_CA")) {
    auto bytes = platform::read_file(*ca);
    std::string extra(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    check_pem_roots(extra);
    // Keeps the next BEGIN line on a line of its own even if the first text lacks a final newline.
    roots += "\n";
    roots += extra;
  }
  return roots;
}

grpc::ChannelArguments channel_arguments(const ChannelSettings& s) {
  grpc::ChannelArguments args = proto::channel_arguments();
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, int(s.keepalive_interval.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, int(s.keepalive_timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts gRPC's cap on pings sent without data, so keep-alive goes on over an idle
  // connection.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Nothing is retried.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return args;
}

// The runner prints only its own lines; the gRPC library's log stays quiet.
void silence_grpc_log() {
  // The log function is global to the process, so it is set once however many channels are opened.
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function([](gpr_log_func_args*) {}); });
}

}  // namespace

asio::awaitable<std::shared_ptr<grpc::Channel>> open_server_channel(std::string_view server,
                                                                    ChannelSettings settings) {
  silence_grpc_log();
  ServerUri uri = parse_server_uri(server);
  bool tls = check_server_origin(server, uri);
  // Without an explicit port, TLS gets 443 and plain connections get 80.
  ServerEndpoint endpoint{uri.host, uint16_t(uri.port.value_or(tls ? 443 : 80)), tls,
                          tls ? trust_roots() : std::string()};
  std::shared_ptr<grpc::Channel> channel;
  try {
    channel = co_await open_relayed_channel(endpoint, channel_arguments(settings),
                                            settings.connect_timeout);
  } catch (const Error& e) {
    // The connect error's own text moves down to become the cause.
    throw Error("transport error", {e.message()});
  }
  co_return channel;
}

}  // namespace qz

namespace qz {

asio::awaitable<proto::ActionsClient> connect_server(std::string_view server,
                                                     ChannelSettings settings) {
  co_return proto::ActionsClient(co_await open_server_channel(server, settings));
}

}  // namespace qz
