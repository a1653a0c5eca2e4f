// A throw-away certificate authority and a "localhost" server certificate made with the
// openssl program, for TLS tests.
#pragma once

#include <filesystem>
#include <string>

namespace qz::test {

struct TestCerts {
  std::filesystem::path ca_pem;  // the authority's certificate
  std::string server_cert_pem;   // issued for DNS:localhost and IP:127.0.0.1
  std::string server_key_pem;
};

// Writes the files into `dir`; throws when openssl fails.
TestCerts make_test_certs(const std::filesystem::path& dir);

}  // namespace qz::test
