// One certificate authority for all TLS peers of a test binary. The TLS
// client configuration is built once per process and trusts the system
// roots that SSL_CERT_FILE names, so the CA must be in place before the
// first TLS connection: call test_ca() before that (a test file that needs
// it does so at start-up, see kTestCa). The files go when the process ends.
#pragma once

#include <string>

#include "support/fake_server.h"

namespace qdx::test {

struct TestCa {
  std::string dir;
  std::string ca_file;                          // SSL_CERT_FILE points here
  std::string cert_file, key_file;              // localhost, 127.0.0.1 and ::1
  std::string other_cert_file, other_key_file;  // other.example only
};

// Made on first use, once per process; sets SSL_CERT_FILE.
const TestCa& test_ca();

// Fake-server TLS with a certificate of the test CA: from the first byte
// (`implicit`) or on the script's T step.
FakeServerOptions ca_tls(bool implicit, bool other_name = false);

}  // namespace qdx::test
