// A signing key pair written out in minisign's own file formats, for
// tables of signature cases.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace qdx::test {

// Placed in every comment line: no error text may repeat file content.
inline constexpr const char* kMarker = "GEHEIM";

inline std::string b64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

inline std::string bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A signing key pair written out in minisign's own file formats.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string id;

  explicit TestKey(std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08") : id(std::move(key_id)) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string public_key_b64() const {
    return b64(std::string("untrusted comment: minisign public key ") + kMarker + "\n" +
               b64("Ed" + id + bytes(pk, sizeof pk)) + "\n");
  }
  std::string detached(std::string_view msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return bytes(sig, sizeof sig);
  }
  // The minisign signature file (before the outer Base64).
  std::string sign(std::string_view data, bool legacy = false, std::string alg = "",
                   std::string trusted = "timestamp:1\tfile:paket.deb") const {
    std::string sig;
    if (legacy) {
      sig = detached(data);
    } else {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      sig = detached(bytes(hash, sizeof hash));
    }
    if (alg.empty()) alg = legacy ? "Ed" : "ED";
    return std::string("untrusted comment: ") + kMarker + "\n" + b64(alg + id + sig) + "\ntrusted comment: " +
           trusted + "\n" + b64(detached(sig + trusted)) + "\n";
  }
};

}  // namespace qdx::test
