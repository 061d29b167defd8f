// Signing and decrypting with a card's private key, chosen by the
// thumbprint of its certificate; PINs kept per certificate for the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "trust/shared/secret_text.h"
#include "trust/smart_card/module.h"

namespace qdx::trust::smart_card {

// "Function::Login: PKCS11 error: <the standard's description>".
std::string card_error_text(const char* function, CK_RV rv);
inline constexpr const char* kNullFunctionText = "Calling a NULL function pointer";

// 40 hexadecimal characters in either case; the lower-case form.
std::optional<std::string> thumbprint_arg(std::string_view text);

struct Mechanism {
  CK_MECHANISM_TYPE type;
  bool oaep;
  CK_MECHANISM_TYPE hash;
  CK_RSA_PKCS_MGF_TYPE mgf;
};
// The decryption mechanism for a "padding" argument, matched exactly.
std::optional<Mechanism> decrypt_mechanism(std::string_view padding);

// RSASSA-PKCS1-v1_5 over a SHA-256 digest (32 bytes).
Result<std::string, std::string> card_sign(
    std::string_view thumbprint, std::string_view digest, std::optional<shared::SecretText> pin,
    std::span<const char* const> module_paths = std::span<const char* const>(kPkcs11ModulePaths));
// RSAES-PKCS1-v1_5 or OAEP; data of 1 to 1024 bytes.
Result<std::string, std::string> card_decrypt(
    std::string_view thumbprint, const Mechanism& mechanism, std::string_view data, std::optional<shared::SecretText> pin,
    std::span<const char* const> module_paths = std::span<const char* const>(kPkcs11ModulePaths));

// For tests: the PIN cached under a thumbprint.
bool pin_cached(std::string_view thumbprint);

}  // namespace qdx::trust::smart_card
