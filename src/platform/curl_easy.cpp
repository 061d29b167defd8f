/*
 * Opens libcurl on first use, keeps its entry points in one process-wide table and calls them
 * through typed wrappers. api() returns that table or null, and the wrappers turn null into an
 * error code, a null pointer or no action, so callers need no check of their own. The setters and
 * getters also refuse an option that does not fit the argument's type. The functions after them
 * build on this to set up handles, callbacks, header lists and failure texts.
 */
#include "platform/curl_easy.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace qdx::platform {
namespace curl {
namespace {

// The cast takes its type from the variable being filled, so the declarations in Api must match
// libcurl's real signatures; dlsym cannot check that.
template <class Fn>
bool bind(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return fn != nullptr;
}

const Api* load() {
  // The library stays loaded for the rest of the process: handles and the
  // global state live in it.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  static Api a;
  CURLcode (*global_init)(long) = nullptr;
  // Stops at the first missing function. The table may then be half filled, but null is returned
  // and nobody sees it.
  const bool all = bind(lib, "curl_global_init", global_init) && bind(lib, "curl_easy_init", a.easy_init) &&
                   bind(lib, "curl_easy_cleanup", a.easy_cleanup) && bind(lib, "curl_easy_setopt", a.easy_setopt) &&
                   bind(lib, "curl_easy_getinfo", a.easy_getinfo) &&
                   bind(lib, "curl_easy_perform", a.easy_perform) &&
                   bind(lib, "curl_easy_strerror", a.easy_strerror) &&
                   bind(lib, "curl_share_init", a.share_init) && bind(lib, "curl_share_setopt", a.share_setopt) &&
                   bind(lib, "curl_share_cleanup", a.share_cleanup) &&
                   bind(lib, "curl_slist_append", a.slist_append) &&
                   bind(lib, "curl_slist_free_all", a.slist_free_all);
  if (!all || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &a;
}

// Half-open, so that neighbouring option ranges can share a bound.
bool in_range(long v, long from, long to) { return v >= from && v < to; }

template <class T>
CURLcode info_of(CURL* h, CURLINFO what, int type, T* out) {
  const Api* lib = api();
  // The kind of result is coded in the bits of the CURLINFO number. CURLINFO_RESPONSE_CODE is
  // 0x200002, which masks to CURLINFO_LONG (0x200000); asked for with a char** it is refused
  // before curl could write a long through that pointer.
  if (!lib || (what & CURLINFO_TYPEMASK) != type) return CURLE_BAD_FUNCTION_ARGUMENT;
  return lib->easy_getinfo(h, what, out);
}

template <class T>
CURLSHcode share_set_any(CURLSH* share, CURLSHoption opt, T value) {
  const Api* lib = api();
  return lib ? lib->share_setopt(share, opt, value) : CURLSHE_NOT_BUILT_IN;
}

}  // namespace

const Api* api() {
  // Initialised once even if several threads arrive together. A failed load is remembered as null
  // and not tried again.
  static const Api* loaded = load();
  return loaded;
}

// easy_setopt is variadic and reads its argument by the option's number, so a wrong type would be
// misread. Numbers 0 to 9999 and 30000 to 39999 pass here; CURLOPT_ERRORBUFFER, 10010, is refused
// and belongs to the pointer overload.
CURLcode set(CURL* h, CURLoption opt, long value) {
  const Api* lib = api();
  if (!lib || !(in_range(opt, CURLOPTTYPE_LONG, CURLOPTTYPE_OBJECTPOINT) ||
                in_range(opt, CURLOPTTYPE_OFF_T, CURLOPTTYPE_BLOB)))
    return CURLE_BAD_FUNCTION_ARGUMENT;
  return lib->easy_setopt(h, opt, value);
}

CURLcode set(CURL* h, CURLoption opt, const void* object) {
  const Api* lib = api();
  if (!lib || !in_range(opt, CURLOPTTYPE_OBJECTPOINT, CURLOPTTYPE_FUNCTIONPOINT)) return CURLE_BAD_FUNCTION_ARGUMENT;
  return lib->easy_setopt(h, opt, object);
}

CURLcode info(CURL* h, CURLINFO what, long* out) { return info_of(h, what, CURLINFO_LONG, out); }
CURLcode info(CURL* h, CURLINFO what, char** out) { return info_of(h, what, CURLINFO_STRING, out); }
CURLcode info(CURL* h, CURLINFO what, curl_slist** out) { return info_of(h, what, CURLINFO_SLIST, out); }

CURLcode perform(CURL* h) {
  const Api* lib = api();
  return lib ? lib->easy_perform(h) : CURLE_FAILED_INIT;
}

CURLSH* share_new() {
  const Api* lib = api();
  return lib ? lib->share_init() : nullptr;
}

// Null needs no library: nothing is loaded just to free nothing.
void share_free(CURLSH* share) {
  if (!share) return;
  if (const Api* lib = api()) lib->share_cleanup(share);
}

// Share options have no number ranges by type, so each overload names the options it accepts.
CURLSHcode share_set(CURLSH* share, CURLSHoption opt, long value) {
  if (opt != CURLSHOPT_SHARE && opt != CURLSHOPT_UNSHARE) return CURLSHE_BAD_OPTION;
  return share_set_any(share, opt, value);
}
CURLSHcode share_set(CURLSH* share, CURLSHoption opt, const void* user) {
  if (opt != CURLSHOPT_USERDATA) return CURLSHE_BAD_OPTION;
  return share_set_any(share, opt, user);
}
CURLSHcode share_set(CURLSH* share, CURLSHoption opt, curl_lock_function lock) {
  if (opt != CURLSHOPT_LOCKFUNC) return CURLSHE_BAD_OPTION;
  return share_set_any(share, opt, lock);
}
CURLSHcode share_set(CURLSH* share, CURLSHoption opt, curl_unlock_function unlock) {
  if (opt != CURLSHOPT_UNLOCKFUNC) return CURLSHE_BAD_OPTION;
  return share_set_any(share, opt, unlock);
}

curl_slist* list_append(curl_slist* list, const char* line) {
  const Api* lib = api();
  return lib ? lib->slist_append(list, line) : nullptr;
}

void list_free(curl_slist* list) {
  if (!list) return;
  if (const Api* lib = api()) lib->slist_free_all(list);
}

}  // namespace curl

void CurlCleanup::operator()(CURL* h) const {
  if (const curl::Api* lib = curl::api()) lib->easy_cleanup(h);
}

// curl keeps the pointer to `errbuf`, so the buffer must live as long as the handle is used.
CurlHandle make_curl_handle(const CurlBase& base, char (&errbuf)[CURL_ERROR_SIZE]) {
  const curl::Api* lib = curl::api();
  if (!lib) return nullptr;
  CurlHandle h(lib->easy_init());
  if (!h) return h;
  // Empty means "no message yet", which curl_failure_text relies on.
  errbuf[0] = '\0';
  CURL* c = h.get();
  curl::set(c, CURLOPT_PROTOCOLS_STR, base.protocols);
  curl::set(c, CURLOPT_REDIR_PROTOCOLS_STR, base.protocols);
  curl::set(c, CURLOPT_NOSIGNAL, 1L);
  curl::set(c, CURLOPT_ERRORBUFFER, errbuf);
  curl::set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(base.connect.count()));
  // A variable that is set but empty counts as unset and leaves curl's default in place.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl::set(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl::set(c, CURLOPT_CAPATH, d);
  return h;
}

void set_transfer_callbacks(CURL* h, curl_write_callback head, curl_write_callback body,
                            curl_xferinfo_callback progress, void* data) {
  curl::set(h, CURLOPT_HEADERFUNCTION, head);
  curl::set(h, CURLOPT_HEADERDATA, data);
  curl::set(h, CURLOPT_WRITEFUNCTION, body);
  curl::set(h, CURLOPT_WRITEDATA, data);
  // curl does not call the progress callback while this option has its default of 1.
  curl::set(h, CURLOPT_NOPROGRESS, 0L);
  curl::set(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl::set(h, CURLOPT_XFERINFODATA, data);
}

void append_header(CurlList& list, const std::string& name, const std::string& value) {
  // "Accept" with "text/plain" gives "Accept: text/plain", and "X-Test" with no value gives
  // "X-Test;". A bare "X-Test:" would tell curl to leave the header out.
  std::string line = value.empty() ? name + ";" : name + ": " + value;
  curl_slist* grown = curl::list_append(list.get(), line.c_str());
  // On failure curl leaves the list as it was.
  if (grown) {
    (void)list.release();
    // For a non-empty list `grown` is the same head pointer, so without the release above, reset
    // would free the list it is about to hold.
    list.reset(grown);
  }
}

// Prefers the message curl wrote for this transfer; the general text for `rc` is used only when
// the buffer is empty.
std::string curl_failure_text(CURLcode rc, const char (&errbuf)[CURL_ERROR_SIZE]) {
  if (errbuf[0]) return std::string(errbuf);
  const curl::Api* lib = curl::api();
  return lib ? std::string(lib->easy_strerror(rc)) : std::string("libcurl nicht verfügbar");
}

}  // namespace qdx::platform
