/*
 * Prepares libcurl easy handles with common options and helps with callbacks, header lists and
 * error texts. The error buffer given to make_curl_handle() is the one curl_failure_text() reads
 * after a failed transfer.
 */
#include "base/curl_easy.h"

#include <cstdlib>
#include <mutex>

namespace qdx {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl keeps the pointer to errbuf, so the buffer must outlive the handle's transfers.
CurlHandle make_curl_handle(const CurlBase& base, char (&errbuf)[CURL_ERROR_SIZE]) {
  init_curl_once();
  CurlHandle h(curl_easy_init());
  if (!h) return h;
  errbuf[0] = '\0';
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, base.protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, base.protocols);
  // Keeps curl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(base.connect.count()));
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
  return h;
}

void set_transfer_callbacks(CURL* h, curl_write_callback head, curl_write_callback body,
                            curl_xferinfo_callback progress, void* data) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, head);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, data);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, data);
  // Without this curl never calls the progress function.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, data);
}

void append_header(CurlList& list, const std::string& name, const std::string& value) {
  // "Name;" makes curl send a header without a value; "Name:" would remove it instead.
  std::string line = value.empty() ? name + ";" : name + ": " + value;
  // A list that is not empty keeps its head, so the old pointer is released, not freed.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  // On failure curl leaves the list as it was.
  if (grown) {
    (void)list.release();
    list.reset(grown);
  }
}

std::string curl_failure_text(CURLcode rc, const char (&errbuf)[CURL_ERROR_SIZE]) {
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace qdx
