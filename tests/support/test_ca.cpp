/*
 * Issues a root and two server certificates, writes them to a temporary folder and points
 * SSL_CERT_FILE at the root. The static Holder does this in its constructor, so ca_tls(), which
 * takes its paths from test_ca(), also triggers it on first use.
 */
#include "support/test_ca.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/certs.h"

namespace qdx::test {
namespace {

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // A failed open sets the fail bit too, so this one check covers it.
  if (!out) throw std::runtime_error("test CA: cannot write " + path);
}

struct Holder {
  TestCa ca;
  Holder() {
    // mkdtemp writes the final name into this array.
    char tmpl[] = "/tmp/qdx-test-ca-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("test CA: no temporary folder");
    ca.dir = tmpl;
    IssuedCert root = issue_cert({"Quendarimox Test CA"}, nullptr, true);
    IssuedCert server = issue_cert({"localhost", "127.0.0.1", "::1"}, &root);
    IssuedCert other = issue_cert({"other.example"}, &root);
    ca.ca_file = ca.dir + "/ca.pem";
    ca.cert_file = ca.dir + "/server.pem";
    ca.key_file = ca.dir + "/server.key";
    ca.other_cert_file = ca.dir + "/other.pem";
    ca.other_key_file = ca.dir + "/other.key";
    write(ca.ca_file, root.cert_pem);
    write(ca.cert_file, server.cert_pem);
    write(ca.key_file, server.key_pem);
    write(ca.other_cert_file, other.cert_pem);
    write(ca.other_key_file, other.key_pem);
    ::setenv("SSL_CERT_FILE", ca.ca_file.c_str(), 1);
  }
  ~Holder() {
    std::error_code ec;
    std::filesystem::remove_all(ca.dir, ec);
  }
};

}  // namespace

const TestCa& test_ca() {
  static Holder holder;
  return holder.ca;
}

FakeServerOptions ca_tls(bool implicit, bool other_name) {
  const TestCa& ca = test_ca();
  FakeServerOptions o;
  o.tls.implicit = implicit;
  // The other certificate has the same issuer but does not name localhost, so a client connecting
  // there fails on the host name, not on trust.
  o.tls.cert_file = other_name ? ca.other_cert_file : ca.cert_file;
  o.tls.key_file = other_name ? ca.other_key_file : ca.key_file;
  return o;
}

}  // namespace qdx::test
