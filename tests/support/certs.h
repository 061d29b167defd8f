// Certificates for the tests' TLS peers, made with OpenSSL in memory.
#pragma once

#include <string>
#include <vector>

namespace qdx::test {

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
};

// A P-256 key and a certificate for `names` (the first is the CN; IP
// addresses become IP entries, the rest DNS entries), signed by `issuer`
// or self-signed without one. `ca` makes a CA certificate; `expired` one
// whose validity ended yesterday. Throws std::runtime_error on failure.
IssuedCert issue_cert(const std::vector<std::string>& names, const IssuedCert* issuer = nullptr, bool ca = false,
                      bool expired = false);

}  // namespace qdx::test
