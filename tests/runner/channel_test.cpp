#include "runner/channel.hpp"

#include <cstdlib>
#include <fstream>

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
    builder.AddListeningPort("127.0.0.1:0", credentials, &port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
  }
  ~BareServer() { server->Shutdown(); }
  grpc::CallbackGenericService service;  // answers every call with "unimplemented"
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// Sets or removes QZ_TLS_CA for one test.
struct TlsCaVariable {
  explicit TlsCaVariable(const char* value) {
    if (value) {
      ::setenv("QZ_TLS_CA", value, 1);
    } else {
      ::unsetenv("QZ_TLS_CA");
    }
  }
  ~TlsCaVariable() { ::unsetenv("QZ_TLS_CA"); }
};

// The error of opening a channel to `server`, or "" when it connected.
std::string open_error(const std::string& server) {
  Runtime runtime(2, 2);
  try {
    auto channel = runtime.block_on(open_server_channel(server));
    return channel ? "" : "no channel";
  } catch (const Error& e) {
    return join_chain(e);
  }
}

TEST(ServerChannel, PlainLoopbackConnectsWithoutReadingTheExtraRoot) {
  BareServer server;
  TlsCaVariable ca("/nonexistent/ca.pem");
  EXPECT_EQ(open_error("http://127.0.0.1:" + std::to_string(server.port)), "");
  EXPECT_EQ(open_error("http://localhost:" + std::to_string(server.port) + "/"), "");
}

TEST(ServerChannel, RefusedTextsMakeNoConnection) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  std::string port = std::to_string(listener.local_endpoint().port());
  TlsCaVariable ca("/nonexistent/ca.pem");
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
    TlsCaVariable ca("");
    EXPECT_EQ(open_error("https://localhost:1"), "No such file or directory (os error 2)");
  }
  test::TempDir dir;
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
  TlsCaVariable none(nullptr);
  std::string error = open_error(origin);
  EXPECT_EQ(error.rfind("transport error: ", 0), 0u) << error;
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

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
