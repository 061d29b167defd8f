/*
 * Reads minisign key and signature files into fixed-size records and checks data against them with
 * libsodium. Both parsers go line by line and stop at the first thing that is missing or has the
 * wrong size, so a returned record is completely filled. Verification takes the two records,
 * compares their key ids, checks the signature over the data and then the one over the trusted
 * comment. The comment may be relied on only after the verdict Valid.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <cstring>

#include "base/base64.h"
#include "base/lines.h"

namespace qdx::platform::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The records spell their sizes as plain numbers in the header; these checks tie them to what
// libsodium reads through the bare pointers passed to it.
static_assert(sizeof(PublicKey::key) == crypto_sign_PUBLICKEYBYTES);
static_assert(sizeof(Signature::sig) == crypto_sign_BYTES);

// Does no bounds check: the caller must have made sure that from holds at least at + N bytes.
template <std::size_t N>
void copy_out(std::array<unsigned char, N>& to, const std::string& from, std::size_t at) {
  std::memcpy(to.data(), from.data() + at, N);
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.empty() || !lines[0].starts_with(kUntrustedPrefix)) return err(std::string("Kommentarzeile fehlt"));
  if (lines.size() < 2) return err(std::string("Schlüsselzeile fehlt"));
  const auto bin = base64_decode(lines[1]);
  if (!bin) return err(std::string("Schlüsselzeile ist kein Base64"));
  // The exact length, 2 + 8 + 32 = 42 bytes, is what makes the comparison and the fixed offsets 2
  // and 10 below valid.
  if (bin->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES) return err(std::string("Schlüssel hat falsche Länge"));
  if (bin->compare(0, 2, "Ed") != 0) return err(std::string("unbekanntes Schlüsselverfahren"));
  PublicKey key;
  copy_out(key.id, *bin, 2);
  copy_out(key.key, *bin, 10);
  return key;
}

Result<Signature, std::string> parse_signature(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.empty() || !lines[0].starts_with(kUntrustedPrefix)) return err(std::string("Kommentarzeile fehlt"));
  if (lines.size() < 2) return err(std::string("Signaturzeile fehlt"));
  const auto bin = base64_decode(lines[1]);
  if (!bin) return err(std::string("Signaturzeile ist kein Base64"));
  // Here the sum is 2 + 8 + 64 = 74 bytes.
  if (bin->size() != 2 + 8 + crypto_sign_BYTES) return err(std::string("Signatur hat falsche Länge"));
  Signature sig;
  // The two tags differ only in the case of the second letter, and that decides whether verify()
  // hashes the data first.
  if (bin->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (bin->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return err(std::string("unbekanntes Signaturverfahren"));
  }
  copy_out(sig.id, *bin, 2);
  copy_out(sig.sig, *bin, 10);
  if (lines.size() < 3 || !lines[2].starts_with(kTrustedPrefix))
    return err(std::string("vertrauenswürdiger Kommentar fehlt"));
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (lines.size() < 4) return err(std::string("globale Signatur fehlt"));
  const auto global = base64_decode(lines[3]);
  if (!global) return err(std::string("globale Signatur ist kein Base64"));
  if (global->size() != crypto_sign_BYTES) return err(std::string("globale Signatur hat falsche Länge"));
  copy_out(sig.global_sig, *global, 0);
  return sig;
}

Verdict verify(std::string_view data, const Signature& sig, const PublicKey& key) {
  // sodium_init() returns 1 when the library is already running, so only a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Verdict::Unavailable;
  // The id merely tells keys apart and gives a clearer verdict; equal ids prove nothing until the
  // signature checks below have passed.
  if (sig.id != key.id) return Verdict::OtherKey;
  if (sig.prehashed) {
    // The signed message is this 64-byte digest itself, not the data; digest length and missing
    // hash key must match what the signer used.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
    crypto_generichash(hash.data(), hash.size(), bytes_of(data), data.size(), nullptr, 0);
    if (crypto_sign_verify_detached(sig.sig.data(), hash.data(), hash.size(), key.key.data()) != 0)
      return Verdict::DataMismatch;
  } else if (crypto_sign_verify_detached(sig.sig.data(), bytes_of(data), data.size(), key.key.data()) != 0) {
    return Verdict::DataMismatch;
  }
  // The trusted comment is only trustworthy through the global signature.
  std::string global(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_sig.data(), bytes_of(global), global.size(), key.key.data()) != 0)
    return Verdict::CommentMismatch;
  return Verdict::Valid;
}

}  // namespace qdx::platform::minisign
