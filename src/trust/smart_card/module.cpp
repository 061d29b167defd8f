/*
 * Loads a PKCS#11 library at run time and reads certificates and other objects from the tokens it
 * offers. load_pkcs11_module takes the process-wide card lock and hands it to the CardModule it
 * returns; sessions share ownership of that module, so the library stays loaded and the lock held
 * until the last of them is gone. list_card_certificates walks slots, tokens and objects on top of
 * find_objects. Function pointers from the library are checked for null before use, as a module
 * may leave some out.
 */
#include "trust/smart_card/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.h"

namespace qdx::trust::smart_card {
namespace {

// PKCS#11 3.0's interface entry point; the header here knows 2.40 only.
// The 3.0 function list starts with the whole 2.40 list.
struct InterfaceV3 {
  // The module returns a pointer to its own structure, so order and types of the fields must match
  // the standard's CK_INTERFACE.
  CK_UTF8CHAR* name;
  void* functions;
  CK_FLAGS flags;
};
using GetInterfaceFn = CK_RV (*)(CK_UTF8CHAR*, CK_VERSION*, InterfaceV3**, CK_FLAGS);

// Not recursive: a thread that still holds a CardModule must not load another one.
std::mutex& card_mutex() {
  static std::mutex m;
  return m;
}

CK_FUNCTION_LIST* function_list(void* library) {
  if (auto get_interface = reinterpret_cast<GetInterfaceFn>(::dlsym(library, "C_GetInterface"))) {
    InterfaceV3* interface = nullptr;
    // Null name and version ask for the module's default interface. If that is older than 3.0, the
    // classic C_GetFunctionList is used instead.
    if (get_interface(nullptr, nullptr, &interface, 0) == CKR_OK && interface && interface->functions) {
      auto* list = static_cast<CK_FUNCTION_LIST*>(interface->functions);
      if (list->version.major >= 3) return list;
    }
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST* list = nullptr;
  if (!get_list || get_list(&list) != CKR_OK) return nullptr;
  return list;
}

std::string_view trimmed(const unsigned char* field, std::size_t size) {
  // Token fields have a fixed width, are padded with blanks and lack a terminator, so the length
  // must come from the caller. A 32-byte label of "PIV" and 29 blanks gives "PIV". The result
  // views the field and must not outlive it.
  std::string_view s(reinterpret_cast<const char*>(field), size);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\0'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_trust_token(const CK_TOKEN_INFO& info) {
  if (trimmed(info.manufacturerID, sizeof info.manufacturerID) == "PKCS#11 Kit") return true;
  std::string label = to_ascii_lower(trimmed(info.label, sizeof info.label));
  // A substring match on the lower-cased label: "System Trust" counts as a trust token.
  return label.find("trust") != std::string::npos || label.find("anchor") != std::string::npos;
}

// Absent, sensitive, of a type the object lacks, or of unknown length.
bool present(CK_RV rv, const CK_ATTRIBUTE& a) {
  return rv == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION;
}

}  // namespace

CardModule::CardModule(std::unique_lock<std::mutex> card_lock, void* library, CK_FUNCTION_LIST* functions)
    : card_lock_(std::move(card_lock)), library_(library), functions_(functions) {}

// C_Finalize must come before dlclose, which may unmap its code. The card lock is a member and so
// is released after this body; the next command cannot initialise the library while it is being
// shut down.
CardModule::~CardModule() {
  if (functions_->C_Finalize) functions_->C_Finalize(nullptr);
  ::dlclose(library_);
}

CardSession::~CardSession() {
  // module_ is still held here, so the library is loaded and initialised when the session closes.
  if (f().C_CloseSession) f().C_CloseSession(handle_);
}

Result<CardModulePtr, std::string> load_pkcs11_module(std::span<const char* const> paths) {
  // Waits until the previous command has let its module go. When no path works, the lock is
  // released on return.
  std::unique_lock lock(card_mutex());
  for (const char* path : paths) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    void* library = ::dlopen(path, RTLD_LAZY);
    if (!library) continue;
    CK_FUNCTION_LIST* list = function_list(library);
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = nullptr;
    args.DestroyMutex = nullptr;
    args.LockMutex = nullptr;
    args.UnlockMutex = nullptr;
    // Asks the module to use the system's own locking, since no mutex callbacks are given.
    args.flags = CKF_OS_LOCKING_OK;
    args.pReserved = nullptr;
    // Only CKR_OK is accepted; an "already initialized" answer drops the path too. So ~CardModule
    // finalizes only what was initialised here.
    if (!list || !list->C_Initialize || list->C_Initialize(&args) != CKR_OK) {
      ::dlclose(library);
      continue;
    }
    return std::make_shared<CardModule>(std::move(lock), library, list);
  }
  return err(std::string(kNoCardSupportText));
}

FindResult find_objects(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, std::span<CK_ATTRIBUTE> templ) {
  FindResult r;
  if (!f.C_FindObjectsInit || !f.C_FindObjects || !f.C_FindObjectsFinal) {
    r.rv = CKR_FUNCTION_NOT_SUPPORTED;
    // Empty but not null: callers see a failure and can tell that no call was made.
    r.failed = "";
    return r;
  }
  r.rv = f.C_FindObjectsInit(session, templ.data(), templ.size());
  if (r.rv != CKR_OK) {
    r.failed = "FindObjectsInit";
    return r;
  }
  std::array<CK_OBJECT_HANDLE, 32> batch{};
  for (;;) {
    CK_ULONG n = 0;
    r.rv = f.C_FindObjects(session, batch.data(), batch.size(), &n);
    if (r.rv != CKR_OK) {
      r.failed = "FindObjects";
      // Ends the search so that the session can start another; its result is ignored to keep the
      // first error in rv.
      f.C_FindObjectsFinal(session);
      return r;
    }
    // Clamped so that a count larger than the batch cannot read past the array.
    r.handles.insert(r.handles.end(), batch.begin(), batch.begin() + std::min<CK_ULONG>(n, batch.size()));
    // A batch that is not full is the last: 70 objects come as 32, 32 and 6, and 64 as 32, 32 and
    // 0.
    if (n < batch.size()) break;
  }
  r.rv = f.C_FindObjectsFinal(session);
  if (r.rv != CKR_OK) r.failed = "FindObjectsFinal";
  return r;
}

std::optional<std::string> read_attribute(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                          CK_ATTRIBUTE_TYPE type) {
  if (!f.C_GetAttributeValue) return std::nullopt;
  CK_ATTRIBUTE a{type, nullptr, 0};
  // With a null pValue the call only reports the length.
  if (!present(f.C_GetAttributeValue(session, object, &a, 1), a)) return std::nullopt;
  std::string value(a.ulValueLen, '\0');
  a.pValue = value.data();
  if (f.C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return std::nullopt;
  // The second call sets the length really written, which may be smaller.
  value.resize(a.ulValueLen);
  return value;
}

std::vector<CardCertificate> list_card_certificates(const CardModulePtr& module) {
  CK_FUNCTION_LIST& f = module->f();
  std::vector<CardCertificate> out;
  if (!f.C_GetSlotList || !f.C_GetAttributeValue) return out;
  std::vector<CK_SLOT_ID> slots;
  CK_ULONG count = 0;
  if (f.C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return out;
  for (;;) {
    slots.resize(count);
    CK_RV rv = f.C_GetSlotList(CK_TRUE, slots.data(), &count);
    // A card inserted between the two calls makes the list longer. The call has then put the new
    // number in count, say 2 instead of 1, and the loop tries again with that.
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) return out;
    slots.resize(count);
    break;
  }
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (!f.C_GetTokenInfo || f.C_GetTokenInfo(slot, &info) != CKR_OK || is_trust_token(info)) continue;
    CK_SESSION_HANDLE handle = 0;
    if (!f.C_OpenSession || f.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle) != CKR_OK) continue;
    // Closes the session at the end of each round, also when a continue leaves it early.
    CardSession session(module, handle);
    CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &klass, sizeof klass}};
    FindResult found = find_objects(f, handle, templ);
    if (found.failed) continue;
    for (CK_OBJECT_HANDLE object : found.handles) {
      // One length query per attribute, then one call for the values.
      CK_ATTRIBUTE attrs[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
      bool failed = false;
      std::vector<CK_ATTRIBUTE> wanted;
      std::string value, id;
      for (CK_ATTRIBUTE& a : attrs) {
        CK_RV rv = f.C_GetAttributeValue(handle, object, &a, 1);
        // The object merely lacks a readable value for this attribute and is kept; other errors
        // drop the whole object.
        if (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID) continue;
        if (rv != CKR_OK) {
          failed = true;
          break;
        }
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
        std::string& buf = a.type == CKA_VALUE ? value : id;
        buf.resize(a.ulValueLen);
        // Points into value or id, so neither may be resized until the joint call below has filled
        // them.
        wanted.push_back({a.type, buf.data(), a.ulValueLen});
      }
      if (failed) continue;
      if (!wanted.empty() && f.C_GetAttributeValue(handle, object, wanted.data(), wanted.size()) != CKR_OK) continue;
      for (const CK_ATTRIBUTE& a : wanted) (a.type == CKA_VALUE ? value : id).resize(a.ulValueLen);
      if (value.empty()) continue;
      // An empty id is passed on as it is; choose_key then compares moduli instead.
      out.push_back({std::move(value), slot, std::move(id)});
    }
  }
  return out;
}

std::string certificate_thumbprint(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xA7 gives "a7". The digits are lower case like those from
    // thumbprint_arg.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace qdx::trust::smart_card
