// What every libcurl transfer (the shell's http module, https_get) shares:
// the library itself, owned handles and header lists, the settings that hold
// for all of them, the failure text and the stall clock.
//
// libcurl is opened on the first transfer, not linked: loading it pulls in
// GnuTLS, SSH, LDAP and RTMP libraries whose set-up costs every start about
// 3 MB before any request is made. Its header gives the types and constants;
// the calls go through the functions below.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

namespace qdx::platform {

namespace curl {

// libcurl's entry points, once it is loaded and set up.
struct Api {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Loads libcurl and runs its global set-up, once per process; null when the
// library or one of its functions is missing (nothing can be fetched then).
const Api* api();

// curl_easy_setopt with the argument type the option's number range asks
// for; a mismatch is refused, not passed on. curl_off_t is long here.
static_assert(std::is_same_v<curl_off_t, long>);
CURLcode set(CURL* h, CURLoption opt, long value);
CURLcode set(CURL* h, CURLoption opt, const void* object);
template <class R, class... A>
CURLcode set(CURL* h, CURLoption opt, R (*callback)(A...)) {
  const Api* lib = api();
  if (!lib || opt < CURLOPTTYPE_FUNCTIONPOINT || opt >= CURLOPTTYPE_OFF_T) return CURLE_BAD_FUNCTION_ARGUMENT;
  return lib->easy_setopt(h, opt, callback);
}

// curl_easy_getinfo, the same way.
CURLcode info(CURL* h, CURLINFO what, long* out);
CURLcode info(CURL* h, CURLINFO what, char** out);
CURLcode info(CURL* h, CURLINFO what, curl_slist** out);

CURLcode perform(CURL* h);

// A share and its settings: lock data kinds (long), the lock functions and
// their user pointer.
CURLSH* share_new();
void share_free(CURLSH* share);
CURLSHcode share_set(CURLSH* share, CURLSHoption opt, long value);
CURLSHcode share_set(CURLSH* share, CURLSHoption opt, const void* user);
CURLSHcode share_set(CURLSH* share, CURLSHoption opt, curl_lock_function lock);
CURLSHcode share_set(CURLSH* share, CURLSHoption opt, curl_unlock_function unlock);

// curl_slist_append: the grown list, or null (the list unchanged).
curl_slist* list_append(curl_slist* list, const char* line);
void list_free(curl_slist* list);

}  // namespace curl

struct CurlCleanup {
  void operator()(CURL* h) const;
  void operator()(curl_slist* l) const { curl::list_free(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using CurlList = std::unique_ptr<curl_slist, CurlCleanup>;

struct CurlBase {
  // "http,https" or "https"; redirects followed by curl keep to the same.
  const char* protocols = "https";
  std::chrono::milliseconds connect{30'000};
};

// A new handle set up for base, reporting into errbuf; null when curl
// cannot make one (or cannot be loaded). It never raises signals (worker threads) and trusts the
// system store, or the one OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR name
// (tests, machines with a store of their own).
CurlHandle make_curl_handle(const CurlBase& base, char (&errbuf)[CURL_ERROR_SIZE]);

// The head, body and progress callbacks of a transfer, one user pointer for
// all three (progress reporting switched on).
void set_transfer_callbacks(CURL* h, curl_write_callback head, curl_write_callback body,
                            curl_xferinfo_callback progress, void* data);

// Appends "Name: value" (or "Name;" for an empty value, curl's way of
// sending an empty header).
void append_header(CurlList& list, const std::string& name, const std::string& value);

// curl's own description of a failed transfer.
std::string curl_failure_text(CURLcode rc, const char (&errbuf)[CURL_ERROR_SIZE]);

// No byte in either direction for `stall` ends a transfer; fed from the
// progress callback.
class StallClock {
 public:
  using Clock = std::chrono::steady_clock;
  // True when the transfer has been quiet for longer than stall.
  bool stalled(curl_off_t bytes_so_far, std::chrono::milliseconds stall, Clock::time_point now = Clock::now()) {
    if (bytes_so_far != last_bytes_) {
      last_bytes_ = bytes_so_far;
      last_activity_ = now;
    }
    return now - last_activity_ > stall;
  }
  // Time the peer was not to blame for (waiting for our reader) does not count.
  void restart(Clock::time_point now = Clock::now()) { last_activity_ = now; }

 private:
  curl_off_t last_bytes_ = -1;
  Clock::time_point last_activity_ = Clock::now();
};

}  // namespace qdx::platform
