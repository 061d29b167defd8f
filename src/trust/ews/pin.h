// Certificate pins: the SHA-256 digest of a server certificate that the user
// chose to trust, and the check that accepts exactly that certificate on
// top of the system's verdict.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qdx::trust::ews {

using PinBytes = std::array<unsigned char, 32>;

// The hexadecimal digits of the text, every other character dropped; a pin
// only when exactly 64 remain.
std::optional<PinBytes> parse_pin(std::string_view text);

// 32 upper-case hexadecimal pairs joined by ":".
std::string fingerprint_text(const PinBytes& digest);
PinBytes sha256(std::string_view bytes);

// The fingerprint of the last server certificate a check was shown,
// written during the handshake and read after it failed.
struct SeenFingerprint {
  std::mutex mutex;
  std::optional<std::string> text;
  std::optional<std::string> take();
};

class PinningVerifier {
 public:
  PinningVerifier(std::optional<PinBytes> pin, std::shared_ptr<SeenFingerprint> seen)
      : pin_(pin), seen_(std::move(seen)) {}

  // The pinned certificate passes whatever the system says (self-signed,
  // expired, another name); the handshake's signatures are still checked
  // by TLS itself. Every other certificate gets the system's verdict.
  bool decide(bool system_ok, std::string_view leaf_der) const;

 private:
  std::optional<PinBytes> pin_;
  std::shared_ptr<SeenFingerprint> seen_;
};

}  // namespace qdx::trust::ews
