// Minisign signatures (Ed25519), as the minisign tool writes them: the
// public-key file and the signature file, and the check of data against
// both. Callers decode the Base64 that wraps a file and word their own
// messages from the outcome.
//
//   public key:  "untrusted comment: ..." / Base64("Ed" id[8] key[32])
//   signature:   "untrusted comment: ..." / Base64(alg[2] id[8] sig[64])
//                "trusted comment: <text>" / Base64(global[64])
//
// alg "ED" signs BLAKE2b-512 of the data, the legacy "Ed" the data itself;
// the global signature covers sig[64] followed by the trusted comment's text.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qdx::platform::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = true;
  KeyId id{};
  std::array<unsigned char, 64> sig{};
  std::string trusted_comment;  // without its prefix
  std::array<unsigned char, 64> global_sig{};
};

// The errors are fixed German descriptions ("Kommentarzeile fehlt"); the
// text parsed may come from anywhere and is never repeated in them. Lines
// after the ones named above are ignored, as the tool does.
Result<PublicKey, std::string> parse_public_key(std::string_view file_text);
Result<Signature, std::string> parse_signature(std::string_view file_text);

enum class Verdict {
  Valid,
  OtherKey,         // the signature names another key id
  DataMismatch,     // not a signature of these bytes by this key
  CommentMismatch,  // the trusted comment is not the one that was signed
  Unavailable,      // the crypto library could not start
};

Verdict verify(std::string_view data, const Signature& sig, const PublicKey& key);

}  // namespace qdx::platform::minisign
