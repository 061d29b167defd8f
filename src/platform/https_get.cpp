/*
 * Performs a blocking GET with curl and turns its outcome into either a response or a classified
 * failure. The header, body and progress callbacks share one Transfer on the caller's stack; each
 * can abort curl and leaves a flag there that says why. After the transfer those flags are read
 * before curl's own result code, since a deliberate abort also shows up as a curl error. A
 * separate helper reduces a URL to its parsed form and accepts it only for loopback hosts.
 */
#include "platform/https_get.h"

#include <charconv>
#include <exception>
#include <string_view>

#include "base/ascii.h"
#include "platform/curl_easy.h"
#include "platform/url.h"
#include "base/worker_pool.h"

namespace qdx::platform {
namespace {

// The flags record why a callback stopped the transfer; curl itself would report just a generic
// abort or write error.
struct Transfer {
  const HttpsGetRequest* req = nullptr;
  CURL* handle = nullptr;
  HttpsGetResponse res;
  bool location = false;  // the current response names a redirect target
  bool responded = false;
  bool head_only = false;  // a status whose body nobody reads
  bool too_large = false;
  bool stalled = false;
  bool stopping = false;
  std::optional<std::string> thrown;
  StallClock quiet;
};

// The whole trimmed value must be a decimal number that fits size_t: " 120 " gives 120, while "",
// "12a", "-1" and an overflowing value give no length.
std::optional<std::size_t> parse_length(std::string_view v) {
  v = trim_ascii_space(v);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The end of a head decides: a redirect curl follows and an interim 1xx are
// not the response; the final one is, and only its 2xx body is wanted.
size_t on_header(char* data, size_t size, size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  const std::string_view line(data, size * n);
  t.quiet.restart();
  // A status line opens a new head, so what an earlier redirect or interim response announced must
  // not leak into this one.
  if (line.starts_with("HTTP/")) {
    t.res.content_type.clear();
    t.res.content_length.reset();
    t.location = false;
  } else if (trim_ascii_space(line).empty()) {
    long code = 0;
    curl::info(t.handle, CURLINFO_RESPONSE_CODE, &code);
    // A 302 with Location is passed over, a 304 without it is final. A redirect chain beyond
    // curl's limit therefore fails with responded still false.
    if (code / 100 == 1 || (code / 100 == 3 && t.location)) return line.size();
    t.responded = true;
    t.res.status = code;
    if (code / 100 != 2) {
      t.head_only = true;
      // Returning fewer bytes than were offered makes curl abort, which here saves downloading the
      // body of, say, a 404.
      return 0;
    }
    if (t.res.content_length && *t.res.content_length > t.req->limits.max_body) {
      t.too_large = true;
      return 0;
    }
  } else if (istarts_with_ascii(line, "content-length:")) {
    t.res.content_length = parse_length(line.substr(15));
  } else if (istarts_with_ascii(line, "content-type:")) {
    t.res.content_type = std::string(trim_ascii_space(line.substr(13)));
  } else if (istarts_with_ascii(line, "location:")) {
    t.location = true;
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  const std::size_t now = t.res.body.size() + len;
  // Checked before appending, so the body never grows past the cap. With 90 of 100 announced bytes
  // stored, a piece of 20 makes 110 and is refused.
  if (now > t.req->limits.max_body || (t.res.content_length && now > *t.res.content_length)) {
    t.too_large = true;
    return 0;
  }
  // Nothing may be thrown through curl.
  try {
    t.res.body.append(data, len);
    if (t.req->progress) t.req->progress(now, t.res.content_length.value_or(0));
  } catch (const std::exception& e) {
    t.thrown = e.what();
    return 0;
  }
  return len;
}

// curl calls this during idle periods too, which is what lets a silent host or the program's end
// be noticed; a nonzero return aborts the transfer.
int on_progress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(ud);
  if (shared_workers().stopping()) {
    t.stopping = true;
    return 1;
  }
  if (t.quiet.stalled(dlnow, t.req->limits.stall)) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

Result<HttpsGetResponse, HttpsGetFailure> https_get(const HttpsGetRequest& request) {
  using Kind = HttpsGetFailure::Kind;
  // Declared before the handle so that it outlives it; curl writes its error description here.
  char errbuf[CURL_ERROR_SIZE];
  CurlHandle handle = make_curl_handle({.protocols = "https", .connect = request.limits.connect}, errbuf);
  if (!handle) return err(HttpsGetFailure{Kind::Setup, false, "HTTP-Anfrage nicht möglich"});
  Transfer t;
  t.req = &request;
  t.handle = handle.get();
  CURL* h = handle.get();
  CurlList headers;
  if (!request.accept.empty()) append_header(headers, "Accept", request.accept);
  curl::set(h, CURLOPT_URL, request.url.c_str());
  curl::set(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl::set(h, CURLOPT_MAXREDIRS, 10L);
  // A proxy's own CONNECT answer is not the host's response.
  curl::set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl::set(h, CURLOPT_HTTPHEADER, headers.get());
  set_transfer_callbacks(h, &on_header, &on_body, &on_progress, &t);
  const CURLcode rc = curl::perform(h);
  if (t.too_large) return err(HttpsGetFailure{Kind::TooLarge, t.responded, "Antwort größer als erlaubt oder angekündigt"});
  if (t.stopping) return err(HttpsGetFailure{Kind::Stopping, t.responded, "Das Programm wird beendet"});
  if (t.stalled) return err(HttpsGetFailure{Kind::Stalled, t.responded, "Zeitüberschreitung: keine Daten vom Server"});
  if (t.thrown) return err(HttpsGetFailure{Kind::Failed, t.responded, "Antwort nicht lesbar: " + *t.thrown});
  // Must come before the rc check: ending at the head leaves rc as an error although the status is
  // a valid answer.
  if (t.head_only) return std::move(t.res);
  if (rc != CURLE_OK) return err(HttpsGetFailure{Kind::Failed, t.responded, curl_failure_text(rc, errbuf)});
  curl::info(h, CURLINFO_RESPONSE_CODE, &t.res.status);
  return std::move(t.res);
}

std::optional<std::string> loopback_https_url(std::string_view url) {
  auto u = parse_url(url);
  if (!u || u->scheme != "https" || !u->username.empty() || u->password || !u->host ||
      (*u->host != "127.0.0.1" && *u->host != "localhost" && *u->host != "[::1]"))
    return std::nullopt;
  return url_href(*u);
}

}  // namespace qdx::platform
