/*
 * Builds throwaway X.509 certificates and hands both certificate and key back as PEM text. An
 * issuer comes in as the same PEM pair that an earlier call returned, so a chain is made by
 * issuing a CA first and passing it to the next call. OpenSSL objects live in owning pointers, and
 * a failed check becomes an exception carrying the library's queued error.
 */
#include "support/certs.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "support/openssl_owner.h"

namespace qdx::test {
namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  char buf[256] = "no OpenSSL error queued";
  // This takes the oldest queued error; with an empty queue the text set above stays.
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  throw std::runtime_error(std::string("test certificate: ") + what + ": " + buf);
}

// The BIO reads the string's own memory without copying it, so the string must outlive the BIO.
BioPtr read_bio(const std::string& pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

std::string pem_of(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  // The pointer belongs to the BIO, so the bytes are copied out before it is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string pem_of(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The context lets OpenSSL derive values: "hash" is computed from the certificate's public key and
// "keyid" is taken from the issuer's subject key identifier. The public key must therefore be set
// before this is called. X509_add_ext stores a copy, so ours is still freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext.get(), -1);
}

}  // namespace

IssuedCert issue_cert(const std::vector<std::string>& names, const IssuedCert* issuer, bool ca, bool expired) {
  if (names.empty()) throw std::invalid_argument("test certificate: no names");
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  X509Ptr issuer_cert;
  PkeyPtr issuer_key;
  if (issuer) {
    issuer_cert.reset(PEM_read_bio_X509(read_bio(issuer->cert_pem).get(), nullptr, nullptr, nullptr));
    issuer_key.reset(PEM_read_bio_PrivateKey(read_bio(issuer->key_pem).get(), nullptr, nullptr, nullptr));
    check(issuer_cert && issuer_key, "reading the issuer");
  }
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Dropping one bit keeps the serial non-negative even where long has 32 bits: 0xFFFFFFFF becomes
  // 0x7FFFFFFF.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(serial >> 1));
  const long day = 24 * 3600;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * day : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : 30 * day);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer_cert ? X509_get_subject_name(issuer_cert.get()) : name);
  X509* signer = issuer_cert ? issuer_cert.get() : cert.get();
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    std::string san;
    for (const std::string& n : names) {
      unsigned char buf[16];
      bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
      // The names "a.test" and "b.test" give "DNS:a.test,DNS:b.test".
      san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
    if (issuer) {
      add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
      add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
      add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
  }
  // Signing comes last because the signature covers everything set above. The call returns the
  // signature's length, hence the comparison with zero.
  check(X509_sign(cert.get(), issuer_key ? issuer_key.get() : key.get(), EVP_sha256()) > 0, "signing");
  return IssuedCert{pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace qdx::test
