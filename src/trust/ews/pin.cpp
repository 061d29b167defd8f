/*
 * Turns the pin text of a request into 32 digest bytes and decides during the TLS handshake
 * whether the server's certificate passes. The verifier hashes the certificate, leaves its
 * fingerprint in the shared SeenFingerprint, then compares the digest with the pin. The opener of
 * the connection takes that text after a failed handshake, so both sides go through its mutex.
 */
#include "trust/ews/pin.h"

#include <openssl/sha.h>

#include <utility>

#include "base/ascii.h"

namespace qdx::trust::ews {

std::optional<PinBytes> parse_pin(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (hex_digit_value(c) >= 0) {
      // A 65th digit refuses the text. Letters of a label count too: "SHA256:" before a full
      // digest adds A, 2, 5 and 6, making 68.
      if (digits.size() == 64) return std::nullopt;
      digits += c;
    }
  if (digits.size() != 64) return std::nullopt;
  PinBytes out{};
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<unsigned char>(hex_digit_value(digits[2 * i]) << 4 | hex_digit_value(digits[2 * i + 1]));
  return out;
}

std::string fingerprint_text(const PinBytes& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // 32 pairs and 31 colons: 64 + 31 = 95.
  out.reserve(95);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

PinBytes sha256(std::string_view bytes) {
  PinBytes out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::optional<std::string> SeenFingerprint::take() {
  std::lock_guard lock(mutex);
  // Taking empties the record, so a second call gets nothing until another check writes.
  return std::exchange(text, std::nullopt);
}

bool PinningVerifier::decide(bool system_ok, std::string_view leaf_der) const {
  const PinBytes digest = sha256(leaf_der);
  // Recorded before the verdict, so that a refused certificate can be reported too.
  if (seen_) {
    std::lock_guard lock(seen_->mutex);
    seen_->text = fingerprint_text(digest);
  }
  if (pin_ && *pin_ == digest) return true;
  return system_ok;
}

}  // namespace qdx::trust::ews
