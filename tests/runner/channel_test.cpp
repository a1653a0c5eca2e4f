/*
 * Tests that open server channels and compare the resulting error text, where an empty text means
 * the channel opened. open_error is the shared path: it runs the open to its end on a runtime of
 * its own and turns a thrown Error into a string. BareServer provides a gRPC endpoint with or
 * without TLS, while NoAlpnTlsServer completes TLS without agreeing on HTTP/2. QZ_TLS_CA is state
 * of the whole process, so a test that depends on it holds a TlsCaVariable while it calls
 * open_error.
 */
#include "runner/channel.hpp"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/test_certs.hpp"

namespace qz {
namespace {

// A gRPC server with no services on 127.0.0.1: enough for a connection to be made.
struct BareServer {
  explicit BareServer(
      std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. The number is written to port during BuildAndStart,
    // so it can be read once the constructor is done.
    builder.AddListeningPort("127.0.0.1:0", credentials, &port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
  }
  ~BareServer() { server->Shutdown(); }
  // Declared before server and so destroyed after it: a registered service has to outlive the
  // server that uses it.
  grpc::CallbackGenericService service;  // answers every call with "unimplemented"
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// A TLS server on 127.0.0.1 that offers no application protocol by ALPN: it completes
// each handshake and then waits until the client goes away.
class NoAlpnTlsServer {
 public:
  explicit NoAlpnTlsServer(const test::TestCerts& certs) : ctx_(SSL_CTX_new(TLS_server_method())) {
    BIO* cert = BIO_new_mem_buf(certs.server_cert_pem.data(), int(certs.server_cert_pem.size()));
    BIO* key = BIO_new_mem_buf(certs.server_key_pem.data(), int(certs.server_key_pem.size()));
    X509* x509 = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    if (!x509 || !pkey || SSL_CTX_use_certificate(ctx_, x509) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, pkey) != 1)
      throw std::runtime_error("the test certificate does not load");
    // The context holds its own references to the certificate and the key by now, so the local
    // ones can be released.
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(cert);
    BIO_free(key);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still zero here, so bind picks a free port, and getsockname then overwrites
    // address with the one chosen.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the TLS test server cannot listen");
    port = ntohs(address.sin_port);
    // The client hangs up straight after the handshake, while the server may still write.
    std::signal(SIGPIPE, SIG_IGN);
    // Started last, because serve() uses ctx_ and listener_ from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must have ended before the listener and the context go away, since serve() uses
  // both. Setting stop_ first is what lets the join return.
  ~NoAlpnTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port = 0;

 private:
  // Polls in slices of 20 ms so that a change of stop_ is noticed even when no client comes. False
  // means the server is stopping.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  // Serves one client at a time; the next one waits in the listen backlog until the current
  // connection is closed.
  void serve() {
    while (wait_readable(listener_)) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // A client that never speaks must not hold the server up.
      timeval limit{0, 200'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char buffer[4096];
        // The receive limit set above also wakes a blocked read, so stop_ is looked at again while
        // a connected client stays silent.
        while (!stop_) {
          if (SSL_read(ssl, buffer, sizeof buffer) <= 0 &&
              SSL_get_error(ssl, 0) != SSL_ERROR_WANT_READ && errno != EAGAIN)
            break;
        }
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }
  SSL_CTX* ctx_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sets or removes QZ_TLS_CA for one test.
struct TlsCaVariable {
  // A null value removes the variable, while "" sets it to an empty text. ExtraRootFileErrors
  // needs that difference.
  explicit TlsCaVariable(const char* value) {
    if (value) {
      ::setenv("QZ_TLS_CA", value, 1);
    } else {
      ::unsetenv("QZ_TLS_CA");
    }
  }
  // Removes the variable whatever it held before; an earlier value is not put back.
  ~TlsCaVariable() { ::unsetenv("QZ_TLS_CA"); }
};

// The error of opening a channel to `server`, or "" when it connected.
std::string open_error(const std::string& server) {
  Runtime runtime(2, 2);
  try {
    // channel lives inside the try block, so it is destroyed before runtime.
    auto channel = runtime.block_on(open_server_channel(server));
    return channel ? "" : "no channel";
  } catch (const Error& e) {
    // The whole chain of causes is joined into one text, which is why the tests can compare
    // prefixes such as "transport error: ". An exception of another type passes through and fails
    // the test.
    return join_chain(e);
  }
}

TEST(ServerChannel, PlainLoopbackConnectsWithoutReadingTheExtraRoot) {
  BareServer server;
  // Reading this path would give the file error seen in ExtraRootFileErrors, so an empty result
  // shows that plain HTTP leaves it alone.
  TlsCaVariable ca("/nonexistent/ca.pem");
  EXPECT_EQ(open_error("http://127.0.0.1:" + std::to_string(server.port)), "");
  EXPECT_EQ(open_error("http://localhost:" + std::to_string(server.port) + "/"), "");
}

TEST(ServerChannel, RefusedTextsMakeNoConnection) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Non-blocking, so that the accept at the end returns at once when no connection is queued.
  listener.non_blocking(true);
  std::string port = std::to_string(listener.local_endpoint().port());
  TlsCaVariable ca("/nonexistent/ca.pem");
  // The text of the origin is checked before the extra root is read: otherwise this https case
  // would report the missing file.
  EXPECT_EQ(open_error("https://127.0.0.1:" + port + "/api"), "Use a gRPC server origin");
  EXPECT_EQ(open_error("http://user@127.0.0.1:" + port), "Use a gRPC server origin");
  EXPECT_EQ(open_error("http://127.0.0.2:" + port), "HTTPS required outside loopback");
  boost::asio::ip::tcp::socket peer(io);
  boost::system::error_code ec;
  listener.accept(peer, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block) << "a connection was attempted";
}

TEST(ServerChannel, ExtraRootFileErrors) {
  {
    TlsCaVariable ca("/nonexistent/ca.pem");
    EXPECT_EQ(open_error("https://localhost:1"), "No such file or directory (os error 2)");
  }
  {
    // An empty value counts as set and is used as a path that cannot be opened, not as "no extra
    // root".
    TlsCaVariable ca("");
    EXPECT_EQ(open_error("https://localhost:1"), "No such file or directory (os error 2)");
  }
  test::TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before open_error reads it.
  std::ofstream(dir / "bad.pem")
      << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  TlsCaVariable ca((dir / "bad.pem").c_str());
  EXPECT_EQ(open_error("https://localhost:1"), "transport error: Error parsing TLS certificate.");
}

TEST(ServerChannel, TlsTrustsTheExtraRootOnly) {
  test::TempDir dir;
  auto certs = test::make_test_certs(dir.path());
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({certs.server_key_pem, certs.server_cert_pem});
  BareServer server(grpc::SslServerCredentials(options));
  std::string origin = "https://localhost:" + std::to_string(server.port);
  {
    TlsCaVariable ca(certs.ca_pem.c_str());
    EXPECT_EQ(open_error(origin), "");
  }
  // Same server and same origin, now without the extra root: the refusal can only come from trust
  // in the certificate.
  TlsCaVariable none(nullptr);
  std::string error = open_error(origin);
  EXPECT_EQ(error.rfind("transport error: ", 0), 0u) << error;
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

TEST(ServerChannel, TlsServerWithoutHttp2IsRefused) {
  test::TempDir dir;
  auto certs = test::make_test_certs(dir.path());
  NoAlpnTlsServer server(certs);
  // The server's CA is trusted here, so the handshake gets past the certificate and the missing
  // protocol is what fails.
  TlsCaVariable ca(certs.ca_pem.c_str());
  EXPECT_EQ(open_error("https://localhost:" + std::to_string(server.port)),
            "transport error: HTTP/2 was not negotiated.");
}

// No time limit is set in this test, so it ends only because opening the channel gives up by
// itself.
TEST(ServerChannel, ServerThatNeverAnswersIsATransportError) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The kernel completes the TCP handshake from the backlog; nobody ever speaks HTTP/2.
  std::string error =
      open_error("http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()));
  EXPECT_EQ(error.rfind("transport error: ", 0), 0u) << error;
}

}  // namespace
}  // namespace qz
