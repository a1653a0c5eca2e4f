// The reference server serves TLS with a given certificate and key.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "proto/actions_client.hpp"
#include "tests/proto/run_async.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/run_process.hpp"

namespace qz::proto {
namespace {

// Makes a self-signed certificate for localhost, serves with it, and has the client trust that
// certificate alone.
TEST(ReferenceServerTls, ServesACallOverTls) {
  test::TempDir dir;
  auto made = test::run_process(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                           (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  // Without the two files there is nothing to serve with, so the test stops here and shows what
  // openssl printed.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string cert = test::file_text(dir / "cert.pem");
  test::ReferenceServer server(test::TlsIdentity{cert, test::file_text(dir / "key.pem")});
  test::pb::Credential credential;
  credential.set_token("over-tls");
  server.reply("Register", credential);

  grpc::SslCredentialsOptions tls;
  // A self-signed certificate is its own issuer, so it serves as the root too.
  tls.pem_root_certs = cert;
  auto args = channel_arguments();
  // The certificate names only localhost, so the client checks it against that name whatever host
  // `server.address()` contains.
  args.SetSslTargetNameOverride("localhost");
  ActionsClient client(
      grpc::CreateCustomChannel(server.address(), grpc::SslCredentials(tls), args));
  boost::asio::io_context io;
  EXPECT_EQ(test::run_async(io, client.Register({"t", "n"})).token, "over-tls");

  // A plain-text client cannot talk to it.
  ActionsClient plain(server.channel());
  // The failure inside the coroutine reaches this line through the future that `run_async` reads.
  EXPECT_THROW(test::run_async(io, plain.Register({"t", "n"})), RpcStatus);
}

}  // namespace
}  // namespace qz::proto
