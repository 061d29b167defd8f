// The system's PKCS#11 module (the p11-kit proxy or OpenSC), loaded at run
// time for one command call, and the certificates on its tokens.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qdx::trust::smart_card {

inline constexpr const char* kPkcs11ModulePaths[] = {
    "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so",
    "/usr/lib64/p11-kit-proxy.so",
    "/usr/lib/p11-kit-proxy.so",
    "/usr/lib/aarch64-linux-gnu/p11-kit-proxy.so",
    "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
    "/usr/lib64/opensc-pkcs11.so",
    "/usr/lib/opensc-pkcs11.so",
    "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so",
};

inline constexpr const char* kNoCardSupportText = "Keine Chipkarten-Unterstützung (p11-kit/OpenSC) installiert";

// One loaded, initialised module. It holds the card lock from loading to
// its release: a module is initialised once per process, so overlapping
// card commands take turns. Released (C_Finalize, dlclose) when the last
// session on it goes.
class CardModule {
 public:
  CardModule(std::unique_lock<std::mutex> card_lock, void* library, CK_FUNCTION_LIST* functions);
  ~CardModule();
  CardModule(const CardModule&) = delete;
  CardModule& operator=(const CardModule&) = delete;
  CK_FUNCTION_LIST& f() const { return *functions_; }

 private:
  std::unique_lock<std::mutex> card_lock_;
  void* library_;
  CK_FUNCTION_LIST* functions_;
};
using CardModulePtr = std::shared_ptr<CardModule>;

// The first path that loads and initialises; kNoCardSupportText otherwise.
Result<CardModulePtr, std::string> load_pkcs11_module(
    std::span<const char* const> paths = std::span<const char* const>(kPkcs11ModulePaths));

// An open session; closed when it goes, before its module is let go.
class CardSession {
 public:
  CardSession(CardModulePtr module, CK_SESSION_HANDLE handle) : module_(std::move(module)), handle_(handle) {}
  ~CardSession();
  CardSession(const CardSession&) = delete;
  CardSession& operator=(const CardSession&) = delete;
  CK_SESSION_HANDLE handle() const { return handle_; }
  CK_FUNCTION_LIST& f() const { return module_->f(); }

 private:
  CardModulePtr module_;
  CK_SESSION_HANDLE handle_;
};

struct CardCertificate {
  std::string der;
  CK_SLOT_ID slot = 0;
  std::string id;  // empty: the object has no CKA_ID
};

// Every certificate on the tokens present, slot by slot; what cannot be
// read is left out. Trust-anchor tokens of the p11-kit proxy are skipped.
std::vector<CardCertificate> list_card_certificates(const CardModulePtr& module);

std::string certificate_thumbprint(std::string_view der);

// All handles a search finds, in batches; the failing call's name in
// `failed` and its return value otherwise.
struct FindResult {
  CK_RV rv = CKR_OK;
  const char* failed = nullptr;
  std::vector<CK_OBJECT_HANDLE> handles;
};
FindResult find_objects(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, std::span<CK_ATTRIBUTE> templ);

// One attribute's bytes; nothing when it is absent, sensitive or unreadable.
std::optional<std::string> read_attribute(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                          CK_ATTRIBUTE_TYPE type);

}  // namespace qdx::trust::smart_card
