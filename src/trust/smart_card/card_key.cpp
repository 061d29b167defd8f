/*
 * Signs digests and decrypts data with a private key on a smart card. card_sign and card_decrypt
 * take the same path: load the PKCS#11 module, let find_card_key look up the certificate, open a
 * session, log in and pick the key, then pass it to run_key_operation. Module, session and the
 * lock on the process-wide PIN cache travel together in a CardKey, so they outlive the card call.
 * A PIN given once serves later calls for the same certificate until the card refuses it.
 */
#include "trust/smart_card/card_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "trust/shared/marked_mutex.h"
#include "trust/smart_card/return_values.h"

namespace qdx::trust::smart_card {
namespace {

struct PinCache {
  shared::MarkedMutex mu;
  // Keyed by the lower-case thumbprint. std::less<> lets pin_cached look up a string_view without
  // building a string.
  std::map<std::string, shared::SecretText, std::less<>> pins;  // SecretText wipes what it drops
};

PinCache& pin_cache() {
  // Never destroyed, so a call still running while the process ends finds the cache intact.
  static PinCache* c = new PinCache();
  return *c;
}

// The key's operation runs while all of this is held; it is let go in the
// order lock, session, module (members go in reverse order).
struct CardKey {
  CardModulePtr module;
  std::unique_ptr<CardSession> session;
  CK_OBJECT_HANDLE key = 0;
  // Empty until the cache is locked. Declared last so that it is released first.
  std::optional<shared::MarkedMutex::Guard> pins;
};

std::string strip_leading_zeros(std::string s) {
  // The last byte stays even when it is zero: 00 00 becomes 00, 00 C1 becomes C1, and an empty
  // string stays empty. Both sides of the modulus comparison pass through here, since a token may
  // store the number with a leading zero.
  std::size_t i = 0;
  while (i + 1 < s.size() && s[i] == '\0') ++i;
  return s.substr(i);
}

// The RSA modulus of a DER certificate, big-endian; nothing for others.
std::optional<std::string> certificate_modulus(std::string_view der) {
  // d2i_X509 advances the pointer it is given, hence a copy of its own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return std::nullopt;
  // Borrowed from the certificate: it must not be freed and is valid only as long as cert.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  // Starting from null makes OpenSSL allocate the number, which is then ours to free. A key
  // without an RSA modulus, such as an elliptic-curve one, fails the call.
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
  // The search was already narrowed by CKA_ID, so the first hit is taken without comparing moduli.
  if (!cert.id.empty()) return keys.front();
  auto modulus = certificate_modulus(cert.der);
  bool compared = false;
  if (modulus) {
    for (CK_OBJECT_HANDLE k : keys) {
      auto m = read_attribute(s.f(), s.handle(), k, CKA_MODULUS);
      if (!m) continue;
      // Set once a modulus could be read, even if it differs. A sole key with another modulus is
      // therefore refused, while a sole key whose modulus cannot be read is accepted below.
      compared = true;
      if (strip_leading_zeros(std::move(*m)) == *modulus) return k;
    }
  }
  if (!compared && keys.size() == 1) return keys.front();
  return err(kNoKey);
}

// Takes its steps in a fixed order: certificate, token flags, session, PIN cache, login, key
// search. A return on the way releases what was acquired so far through the members of k.
Result<CardKey, std::string> find_card_key(CardModulePtr module, const std::string& thumbprint,
                                           std::optional<shared::SecretText> pin) {
  CK_FUNCTION_LIST& f = module->f();
  std::optional<CardCertificate> cert;
  for (auto& c : list_card_certificates(module))
    if (certificate_thumbprint(c.der) == thumbprint) {
      cert = std::move(c);
      break;
    }
  if (!cert) return err(std::string("Zertifikat nicht gefunden – ist die Karte gesteckt?"));

  if (!f.C_GetTokenInfo || !f.C_OpenSession || !f.C_Login) return err(std::string(kNullFunctionText));
  // The flags tell whether a login is needed and whether the reader has its own PIN entry.
  CK_TOKEN_INFO info{};
  if (CK_RV rv = f.C_GetTokenInfo(cert->slot, &info); rv != CKR_OK) return err(card_error_text("GetTokenInfo", rv));
  CK_SESSION_HANDLE handle = 0;
  if (CK_RV rv = f.C_OpenSession(cert->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle); rv != CKR_OK)
    return err(card_error_text("OpenSession", rv));
  // The handle goes into a CardSession before the next step that can fail, so the early returns
  // below close the session.
  CardKey k;
  k.module = module;
  k.session = std::make_unique<CardSession>(module, handle);

  PinCache& cache = pin_cache();
  // Held until the CardKey goes, thus also during login and the card operation; other users of the
  // cache wait that long.
  k.pins = cache.mu.lock();
  if (!k.pins) return err(std::string("gesperrt"));
  // Stored before it has been tried, replacing an older one; the two refusal branches below take
  // it out again. An empty PIN counts as none given, and the cached one is used.
  if (pin && !pin->empty()) cache.pins.insert_or_assign(thumbprint, std::move(*pin));

  if (info.flags & CKF_LOGIN_REQUIRED) {
    CK_RV rv;
    if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
      rv = f.C_Login(handle, CKU_USER, nullptr, 0);  // the reader's keypad takes the PIN
    } else {
      auto it = cache.pins.find(thumbprint);
      // This short text says that no PIN is known for the certificate, in contrast to the refusals
      // below.
      if (it == cache.pins.end()) return err(std::string("PIN"));
      rv = f.C_Login(handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(it->second.data())),
                     it->second.size());
    }
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) {
      // Without this the next call would send the same wrong PIN and use up another of the card's
      // tries.
      cache.pins.erase(thumbprint);
      return err(std::string("PIN falsch"));
    }
    if (rv == CKR_PIN_LOCKED) {
      cache.pins.erase(thumbprint);
      return err(std::string("PIN gesperrt"));
    }
    // Login state belongs to the token, not to one session, so being logged in already is as good
    // as success.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return err(card_error_text("Login", rv));
  }

  // Searched after the login, because a token shows private objects only to a logged-in user.
  CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
  std::vector<CK_ATTRIBUTE> templ = {{CKA_CLASS, &klass, sizeof klass}};
  // The template points into cert->id and klass; both must stay unchanged until the search is
  // done.
  if (!cert->id.empty()) templ.push_back({CKA_ID, cert->id.data(), cert->id.size()});
  FindResult found = find_objects(f, handle, templ);
  // failed has three states: null for success, an empty name for a missing function pointer,
  // otherwise the name of the call that failed.
  if (found.failed) return err(*found.failed ? card_error_text(found.failed, found.rv) : std::string(kNullFunctionText));
  auto key = choose_key(*k.session, *cert, found.handles);
  if (!key) return err(key.error());
  k.key = *key;
  return k;
}

using InitFn = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
using OperationFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);

// InitFn, then the call once for the length and once for the bytes.
Result<std::string, std::string> run_key_operation(CardKey& k, CK_MECHANISM& mechanism, InitFn init, OperationFn run,
                                                   const char* init_name, const char* run_name,
                                                   std::string_view input) {
  if (!init || !run) return err(std::string(kNullFunctionText));
  CK_SESSION_HANDLE s = k.session->handle();
  if (CK_RV rv = init(s, &mechanism, k.key); rv != CKR_OK) return err(card_error_text(init_name, rv));
  // The PKCS#11 signature takes a non-const pointer for input as well.
  auto* in = reinterpret_cast<CK_BYTE*>(const_cast<char*>(input.data()));
  CK_ULONG length = 0;
  // With a null output the call only reports the length and leaves the operation active for the
  // second call.
  if (CK_RV rv = run(s, in, input.size(), nullptr, &length); rv != CKR_OK) return err(card_error_text(run_name, rv));
  std::string out(length, '\0');
  if (CK_RV rv = run(s, in, input.size(), reinterpret_cast<CK_BYTE*>(out.data()), &length); rv != CKR_OK)
    return err(card_error_text(run_name, rv));
  // The first length may be an upper bound: with a 2048-bit key it can be 256 while the decrypted
  // text has 32 bytes. The second call sets the real one.
  out.resize(length);
  return out;
}

}  // namespace

std::string card_error_text(const char* function, CK_RV rv) {
  return fmt::format("Function::{}: PKCS11 error: {}", function, return_value_description(rv));
}

std::optional<std::string> thumbprint_arg(std::string_view text) {
  // A SHA-1 thumbprint has 20 bytes, so 40 digits. The lower-case result matches
  // certificate_thumbprint, which find_card_key compares byte for byte.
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
  // With oaep false card_decrypt passes no parameters, so the zero hash and mgf are not used.
  if (padding == "pkcs1") return Mechanism{CKM_RSA_PKCS, false, 0, 0};
  // The OAEP rows use the same hash for the label and for the mask generation.
  if (padding == "oaep-sha1") return Mechanism{CKM_RSA_PKCS_OAEP, true, CKM_SHA_1, CKG_MGF1_SHA1};
  if (padding == "oaep-sha256") return Mechanism{CKM_RSA_PKCS_OAEP, true, CKM_SHA256, CKG_MGF1_SHA256};
  if (padding == "oaep-sha384") return Mechanism{CKM_RSA_PKCS_OAEP, true, CKM_SHA384, CKG_MGF1_SHA384};
  if (padding == "oaep-sha512") return Mechanism{CKM_RSA_PKCS_OAEP, true, CKM_SHA512, CKG_MGF1_SHA512};
  return std::nullopt;
}

Result<std::string, std::string> card_sign(std::string_view thumbprint, std::string_view digest,
                                           std::optional<shared::SecretText> pin, std::span<const char* const> module_paths) {
  // The DER prefix of a SHA-256 DigestInfo (RFC 8017, 9.2).
  static constexpr unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::string block(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix);
  // 19 prefix bytes and a 32-byte digest give 51. CKM_RSA_PKCS adds the padding but neither hashes
  // nor adds this prefix. The digest length is not checked here; the caller must do it.
  block.append(digest);
  auto module = load_pkcs11_module(module_paths);
  if (!module) return err(module.error());
  auto key = find_card_key(std::move(*module), std::string(thumbprint), std::move(pin));
  if (!key) return err(key.error());
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  // Reached through key, since the local module pointer was moved into find_card_key.
  CK_FUNCTION_LIST& f = key->module->f();
  return run_key_operation(*key, mechanism, f.C_SignInit, f.C_Sign, "SignInit", "Sign", block);
}

Result<std::string, std::string> card_decrypt(std::string_view thumbprint, const Mechanism& m, std::string_view data,
                                              std::optional<shared::SecretText> pin, std::span<const char* const> module_paths) {
  auto module = load_pkcs11_module(module_paths);
  if (!module) return err(module.error());
  auto key = find_card_key(std::move(*module), std::string(thumbprint), std::move(pin));
  if (!key) return err(key.error());
  // The mechanism points to params, so it has to live until run_key_operation returns. The null
  // source with length 0 means an empty label.
  CK_RSA_PKCS_OAEP_PARAMS params{m.hash, m.mgf, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM mechanism{m.type, m.oaep ? &params : nullptr, m.oaep ? sizeof params : 0};
  CK_FUNCTION_LIST& f = key->module->f();
  return run_key_operation(*key, mechanism, f.C_DecryptInit, f.C_Decrypt, "DecryptInit", "Decrypt", data);
}

bool pin_cached(std::string_view thumbprint) {
  PinCache& cache = pin_cache();
  auto guard = cache.mu.lock();
  // Also false when the lock gives no guard.
  return guard && cache.pins.count(thumbprint) != 0;
}

}  // namespace qdx::trust::smart_card
