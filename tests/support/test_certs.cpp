/*
 * Runs openssl three times to make a self-signed authority, a server key with its signing request,
 * and a server certificate signed by that authority. The order matters, as the last step reads
 * files the first two wrote. The authority is returned as a path, the server's certificate and key
 * as text.
 */
#include "tests/support/test_certs.hpp"

#include <fstream>
#include <stdexcept>

#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"

namespace qz::test {

namespace fs = std::filesystem;

namespace {

void openssl(const std::vector<std::string>& args) {
  auto result = run_process("/usr/bin/openssl", args);
  if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
}

}  // namespace

TestCerts make_test_certs(const fs::path& dir) {
  auto p = [&](const char* name) { return (dir / name).string(); };
  // `-nodes` leaves the key unencrypted, so openssl asks for no passphrase.
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
           "/CN=qz test authority", "-keyout", p("ca.key"), "-out", p("ca.pem")});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
           p("server.key"), "-out", p("server.csr")});
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
           "-CAcreateserial", "-days", "2", "-extfile", p("ext.cnf"), "-out", p("server.pem")});
  return TestCerts{dir / "ca.pem", test::file_text(dir / "server.pem"),
                   test::file_text(dir / "server.key")};
}

}  // namespace qz::test
