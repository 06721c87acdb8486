#pragma once
// A fresh P-256 key and self-signed CA certificate (by default for 127.0.0.1
// and localhost), made with OpenSSL for the TLS mock servers. Any thread.
#include <string>

namespace velmora::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// `names`: the subjectAltName entries, OpenSSL config form.
TestCertificate make_test_certificate(const std::string& names = "IP:127.0.0.1,DNS:localhost");

}  // namespace velmora::testing
