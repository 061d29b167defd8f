// The update's signature readers: minisign signature and public-key files
// as the release and the build carry them, and the Base64 that wraps them.
// A file that parses, written again (CR LF line ends, so a trusted comment
// ending in CR keeps it), parses to the same fields; the check of the
// parsed signature against the parsed key never crashes; and the whole
// update check over text from the input fails with a text, never a throw.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "base/base64.h"
#include "platform/minisign.h"
#include "base/unicode_text.h"
#include "desktop/update/linux_update.h"
#include "fuzz_target.h"

namespace update_signature_target {

using namespace qdx;
using namespace qdx::desktop::update;

namespace {

template <std::size_t N>
std::string_view bytes(const std::array<unsigned char, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

void round_trip_signature(const platform::minisign::Signature& s) {
  std::string bin = std::string(s.prehashed ? "ED" : "Ed") + std::string(bytes(s.id)) + std::string(bytes(s.sig));
  std::string file = "untrusted comment: again\r\n" + base64_encode(bin) + "\r\ntrusted comment: " +
                     s.trusted_comment + "\r\n" + base64_encode(bytes(s.global_sig)) + "\r\n";
  auto again = platform::minisign::parse_signature(file);
  CHECK(again.ok());
  CHECK(again->prehashed == s.prehashed && again->id == s.id && again->sig == s.sig);
  CHECK(again->trusted_comment == s.trusted_comment && again->global_sig == s.global_sig);
}

void round_trip_key(const platform::minisign::PublicKey& k) {
  std::string file = "untrusted comment: again\n" + base64_encode("Ed" + std::string(bytes(k.id)) +
                                                                   std::string(bytes(k.key))) + "\n";
  auto again = platform::minisign::parse_public_key(file);
  CHECK(again.ok());
  CHECK(again->id == k.id && again->key == k.key);
}

}  // namespace

QDX_FUZZ_TARGET(update_signature) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Signature file, then after a NUL byte a key file, then the signed data.
  std::size_t a = in.find('\0');
  std::string_view sig_text = in.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  std::size_t b = rest.find('\0');
  std::string_view key_text = rest.substr(0, b);
  std::string_view signed_data = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  auto sig = platform::minisign::parse_signature(sig_text);
  if (sig) {
    round_trip_signature(*sig);
  } else {
    CHECK(!sig.error().empty());
  }
  auto key = platform::minisign::parse_public_key(key_text.empty() ? sig_text : key_text);
  if (key) round_trip_key(*key);
  if (sig && key) (void)platform::minisign::verify(signed_data, *sig, *key);

  // As the installer meets them: Base64 of each file.
  auto decoded = decode_base64_text(sig_text);
  if (decoded) {
    CHECK(is_valid_utf8(*decoded));
    (void)platform::minisign::parse_signature(*decoded);
  }
  auto checked = verify_update_signature(signed_data, sig_text, key_text);
  if (!checked) CHECK(!checked.error().empty());
  return 0;
}

}  // namespace update_signature_target
