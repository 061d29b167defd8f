// What every libcurl transfer (the shell's http module, https_get) shares:
// the one global initialisation, owned handles and header lists, the
// settings that hold for all of them, the failure text and the stall clock.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

namespace qdx {

struct CurlCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using CurlList = std::unique_ptr<curl_slist, CurlCleanup>;

// curl's global set-up, once per process, before the first handle or share.
void init_curl_once();

struct CurlBase {
  // "http,https" or "https"; redirects followed by curl keep to the same.
  const char* protocols = "https";
  std::chrono::milliseconds connect{30'000};
};

// A new handle set up for base, reporting into errbuf; null when curl
// cannot make one. It never raises signals (worker threads) and trusts the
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

}  // namespace qdx
