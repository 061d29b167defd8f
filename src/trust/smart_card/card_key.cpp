#include "trust/smart_card/card_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "trust/marked_mutex.h"

namespace qdx::trust {
namespace {

// The descriptions of the return values in the PKCS#11 standard's list.
const char* rv_description(CK_RV rv) {
  switch (rv) {
    case CKR_CANCEL: return "The function was cancelled.";
    case CKR_HOST_MEMORY: return "The computer that the Cryptoki library is running on has insufficient memory to perform the requested function.";
    case CKR_SLOT_ID_INVALID: return "The specified slot ID is not valid.";
    case CKR_FUNCTION_FAILED: return "The requested function could not be performed, but detailed information about why not is not available in this error return.";
    case CKR_ARGUMENTS_BAD: return "This is a rather generic error code which indicates that the arguments supplied to the Cryptoki function were in some way not appropriate.";
    case CKR_ATTRIBUTE_SENSITIVE: return "An attempt was made to obtain the value of an attribute of an object which cannot be satisfied because the object is either sensitive or un-extractable.";
    case CKR_ATTRIBUTE_TYPE_INVALID: return "An invalid attribute type was specified in a template.";
    case CKR_ATTRIBUTE_VALUE_INVALID: return "An invalid value was specified for a particular attribute in a template.";
    case CKR_DATA_INVALID: return "The plaintext input data to a cryptographic operation is invalid.";
    case CKR_DATA_LEN_RANGE: return "The plaintext input data to a cryptographic operation has a bad length.";
    case CKR_DEVICE_ERROR: return "Some problem has occurred with the token and/or slot.";
    case CKR_DEVICE_MEMORY: return "The token does not have sufficient memory to perform the requested function.";
    case CKR_DEVICE_REMOVED: return "The token was removed from its slot during the execution of the function.";
    case CKR_ENCRYPTED_DATA_INVALID: return "The encrypted input to a decryption operation has been determined to be invalid ciphertext.";
    case CKR_ENCRYPTED_DATA_LEN_RANGE: return "The ciphertext input to a decryption operation has been determined to be invalid ciphertext solely on the basis of its length.";
    case CKR_FUNCTION_CANCELED: return "The function was canceled in mid-execution.";
    case CKR_FUNCTION_NOT_SUPPORTED: return "The requested function is not supported by this Cryptoki library.";
    case CKR_KEY_HANDLE_INVALID: return "The specified key handle is not valid.";
    case CKR_KEY_SIZE_RANGE: return "The supplied key's size is outside the range of key sizes that it can handle.";
    case CKR_KEY_TYPE_INCONSISTENT: return "The specified key is not the correct type of key to use with the specified mechanism.";
    case CKR_KEY_FUNCTION_NOT_PERMITTED: return "An attempt has been made to use a key for a cryptographic purpose that the key's attributes are not set to allow it to do.";
    case CKR_MECHANISM_INVALID: return "An invalid mechanism was specified to the cryptographic operation.";
    case CKR_MECHANISM_PARAM_INVALID: return "Invalid parameters were supplied to the mechanism specified to the cryptographic operation.";
    case CKR_OBJECT_HANDLE_INVALID: return "The specified object handle is not valid.";
    case CKR_OPERATION_ACTIVE: return "There is already an active operation (or combination of active operations) which prevents Cryptoki from activating the specified operation.";
    case CKR_OPERATION_NOT_INITIALIZED: return "There is no active operation of an appropriate type in the specified session.";
    case CKR_PIN_INCORRECT: return "The specified PIN is incorrect, i.e., does not match the PIN stored on the token.";
    case CKR_PIN_INVALID: return "The specified PIN has invalid characters in it.";
    case CKR_PIN_LEN_RANGE: return "The specified PIN is too long or too short.";
    case CKR_PIN_EXPIRED: return "The specified PIN has expired.";
    case CKR_PIN_LOCKED: return "The specified PIN is locked, and cannot be used.";
    case CKR_SESSION_CLOSED: return "The session was closed during the execution of the function.";
    case CKR_SESSION_COUNT: return "The attempt to open a session failed, either because the token has too many sessions already open, or because the token has too many read/write sessions already open.";
    case CKR_SESSION_HANDLE_INVALID: return "The specified session handle was invalid at the time that the function was invoked.";
    case CKR_SESSION_PARALLEL_NOT_SUPPORTED: return "The specified token does not support parallel sessions.";
    case CKR_SIGNATURE_INVALID: return "The provided signature/MAC is invalid.";
    case CKR_SIGNATURE_LEN_RANGE: return "The provided signature/MAC can be seen to be invalid solely on the basis of its length.";
    case CKR_TEMPLATE_INCOMPLETE: return "The template specified for creating an object is incomplete, and lacks some necessary attributes.";
    case CKR_TEMPLATE_INCONSISTENT: return "The template specified for creating an object has conflicting attributes.";
    case CKR_TOKEN_NOT_PRESENT: return "The token was not present in its slot at the time that the function was invoked.";
    case CKR_TOKEN_NOT_RECOGNIZED: return "The Cryptoki library and/or slot does not recognize the token in the slot.";
    case CKR_USER_ALREADY_LOGGED_IN: return "The specified user is already logged in.";
    case CKR_USER_NOT_LOGGED_IN: return "The desired action cannot be performed because the appropriate user (or an appropriate user) is not logged in.";
    case CKR_USER_PIN_NOT_INITIALIZED: return "The normal user's PIN has not yet been initialized with C_InitPIN.";
    case CKR_USER_TYPE_INVALID: return "An invalid value was specified as a CK_USER_TYPE.";
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN: return "The specified user cannot be logged into the session, because another user is already logged in.";
    case CKR_USER_TOO_MANY_TYPES: return "An attempt was made to have more distinct users simultaneously logged into the token than the token and/or library permits.";
    case CKR_BUFFER_TOO_SMALL: return "The output of the function is too large to fit in the supplied buffer.";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "The function cannot be executed because the Cryptoki library has not yet been initialized by a call to C_Initialize.";
    case CKR_CRYPTOKI_ALREADY_INITIALIZED: return "C_Initialize was called while the Cryptoki library was already initialized.";
    default: return "Some horrible, unrecoverable error has occurred.";
  }
}

struct PinCache {
  MarkedMutex mu;
  std::map<std::string, SecretText, std::less<>> pins;  // SecretText wipes what it drops
};

PinCache& pin_cache() {
  static PinCache* c = new PinCache();
  return *c;
}

// The key's operation runs while all of this is held; it is let go in the
// order lock, session, module (members go in reverse order).
struct CardKey {
  CardModulePtr module;
  std::unique_ptr<CardSession> session;
  CK_OBJECT_HANDLE key = 0;
  std::optional<MarkedMutex::Guard> pins;
};

std::string strip_leading_zeros(std::string s) {
  std::size_t i = 0;
  while (i + 1 < s.size() && s[i] == '\0') ++i;
  return s.substr(i);
}

// The RSA modulus of a DER certificate, big-endian; nothing for others.
std::optional<std::string> certificate_modulus(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return std::nullopt;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  BIGNUM* n = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return std::nullopt;
  std::string out(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(n);
  return strip_leading_zeros(std::move(out));
}

// Without CKA_ID a search by class alone finds every private key of the
// token: the one whose modulus is the certificate's is the key. With no
// modulus to compare, only a token's sole key can be taken for it.
Result<CK_OBJECT_HANDLE, std::string> choose_key(CardSession& s, const CardCertificate& cert,
                                                 const std::vector<CK_OBJECT_HANDLE>& keys) {
  const std::string kNoKey = "Kein privater Schlüssel zu diesem Zertifikat";
  if (keys.empty()) return err(kNoKey);
  if (!cert.id.empty()) return keys.front();
  auto modulus = certificate_modulus(cert.der);
  bool compared = false;
  if (modulus) {
    for (CK_OBJECT_HANDLE k : keys) {
      auto m = read_attribute(s.f(), s.handle(), k, CKA_MODULUS);
      if (!m) continue;
      compared = true;
      if (strip_leading_zeros(std::move(*m)) == *modulus) return k;
    }
  }
  if (!compared && keys.size() == 1) return keys.front();
  return err(kNoKey);
}

Result<CardKey, std::string> find_card_key(CardModulePtr module, const std::string& thumbprint,
                                           std::optional<SecretText> pin) {
  CK_FUNCTION_LIST& f = module->f();
  std::optional<CardCertificate> cert;
  for (auto& c : list_card_certificates(module))
    if (certificate_thumbprint(c.der) == thumbprint) {
      cert = std::move(c);
      break;
    }
  if (!cert) return err(std::string("Zertifikat nicht gefunden – ist die Karte gesteckt?"));

  if (!f.C_GetTokenInfo || !f.C_OpenSession || !f.C_Login) return err(std::string(kNullFunctionText));
  CK_TOKEN_INFO info{};
  if (CK_RV rv = f.C_GetTokenInfo(cert->slot, &info); rv != CKR_OK) return err(card_error_text("GetTokenInfo", rv));
  CK_SESSION_HANDLE handle = 0;
  if (CK_RV rv = f.C_OpenSession(cert->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle); rv != CKR_OK)
    return err(card_error_text("OpenSession", rv));
  CardKey k;
  k.module = module;
  k.session = std::make_unique<CardSession>(module, handle);

  PinCache& cache = pin_cache();
  k.pins = cache.mu.lock();
  if (!k.pins) return err(std::string("gesperrt"));
  if (pin && !pin->empty()) cache.pins.insert_or_assign(thumbprint, std::move(*pin));

  if (info.flags & CKF_LOGIN_REQUIRED) {
    CK_RV rv;
    if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
      rv = f.C_Login(handle, CKU_USER, nullptr, 0);  // the reader's keypad takes the PIN
    } else {
      auto it = cache.pins.find(thumbprint);
      if (it == cache.pins.end()) return err(std::string("PIN"));
      rv = f.C_Login(handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(it->second.data())),
                     it->second.size());
    }
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) {
      cache.pins.erase(thumbprint);
      return err(std::string("PIN falsch"));
    }
    if (rv == CKR_PIN_LOCKED) {
      cache.pins.erase(thumbprint);
      return err(std::string("PIN gesperrt"));
    }
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return err(card_error_text("Login", rv));
  }

  CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
  std::vector<CK_ATTRIBUTE> templ = {{CKA_CLASS, &klass, sizeof klass}};
  if (!cert->id.empty()) templ.push_back({CKA_ID, cert->id.data(), cert->id.size()});
  FindResult found = find_objects(f, handle, templ);
  if (found.failed) return err(*found.failed ? card_error_text(found.failed, found.rv) : std::string(kNullFunctionText));
  auto key = choose_key(*k.session, *cert, found.handles);
  if (!key) return err(key.error());
  k.key = *key;
  return k;
}

using Init = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
using Run = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);

// Init, then the call once for the length and once for the bytes.
Result<std::string, std::string> run_key_operation(CardKey& k, CK_MECHANISM& mechanism, Init init, Run run,
                                                   const char* init_name, const char* run_name,
                                                   std::string_view input) {
  if (!init || !run) return err(std::string(kNullFunctionText));
  CK_SESSION_HANDLE s = k.session->handle();
  if (CK_RV rv = init(s, &mechanism, k.key); rv != CKR_OK) return err(card_error_text(init_name, rv));
  auto* in = reinterpret_cast<CK_BYTE*>(const_cast<char*>(input.data()));
  CK_ULONG length = 0;
  if (CK_RV rv = run(s, in, input.size(), nullptr, &length); rv != CKR_OK) return err(card_error_text(run_name, rv));
  std::string out(length, '\0');
  if (CK_RV rv = run(s, in, input.size(), reinterpret_cast<CK_BYTE*>(out.data()), &length); rv != CKR_OK)
    return err(card_error_text(run_name, rv));
  out.resize(length);
  return out;
}

}  // namespace

std::string card_error_text(const char* function, CK_RV rv) {
  return fmt::format("Function::{}: PKCS11 error: {}", function, rv_description(rv));
}

std::optional<std::string> thumbprint_arg(std::string_view text) {
  if (text.size() != 40) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out += c;
  }
  return out;
}

std::optional<Mechanism> decrypt_mechanism(std::string_view padding) {
  if (padding == "pkcs1") return Mechanism{CKM_RSA_PKCS, false, 0, 0};
  if (padding == "oaep-sha1") return Mechanism{CKM_RSA_PKCS_OAEP, true, CKM_SHA_1, CKG_MGF1_SHA1};
  if (padding == "oaep-sha256") return Mechanism{CKM_RSA_PKCS_OAEP, true, CKM_SHA256, CKG_MGF1_SHA256};
  if (padding == "oaep-sha384") return Mechanism{CKM_RSA_PKCS_OAEP, true, CKM_SHA384, CKG_MGF1_SHA384};
  if (padding == "oaep-sha512") return Mechanism{CKM_RSA_PKCS_OAEP, true, CKM_SHA512, CKG_MGF1_SHA512};
  return std::nullopt;
}

Result<std::string, std::string> card_sign(std::string_view thumbprint, std::string_view digest,
                                           std::optional<SecretText> pin, std::span<const char* const> module_paths) {
  // The DER prefix of a SHA-256 DigestInfo (RFC 8017, 9.2).
  static constexpr unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::string block(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix);
  block.append(digest);
  auto module = load_pkcs11_module(module_paths);
  if (!module) return err(module.error());
  auto key = find_card_key(std::move(*module), std::string(thumbprint), std::move(pin));
  if (!key) return err(key.error());
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  CK_FUNCTION_LIST& f = key->module->f();
  return run_key_operation(*key, mechanism, f.C_SignInit, f.C_Sign, "SignInit", "Sign", block);
}

Result<std::string, std::string> card_decrypt(std::string_view thumbprint, const Mechanism& m, std::string_view data,
                                              std::optional<SecretText> pin, std::span<const char* const> module_paths) {
  auto module = load_pkcs11_module(module_paths);
  if (!module) return err(module.error());
  auto key = find_card_key(std::move(*module), std::string(thumbprint), std::move(pin));
  if (!key) return err(key.error());
  CK_RSA_PKCS_OAEP_PARAMS params{m.hash, m.mgf, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM mechanism{m.type, m.oaep ? &params : nullptr, m.oaep ? sizeof params : 0};
  CK_FUNCTION_LIST& f = key->module->f();
  return run_key_operation(*key, mechanism, f.C_DecryptInit, f.C_Decrypt, "DecryptInit", "Decrypt", data);
}

bool pin_cached(std::string_view thumbprint) {
  PinCache& cache = pin_cache();
  auto guard = cache.mu.lock();
  return guard && cache.pins.count(thumbprint) != 0;
}

}  // namespace qdx::trust
