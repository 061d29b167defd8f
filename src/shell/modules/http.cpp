/*
 * Carries out HTTP requests for a page in separate calls: fetch checks the arguments and registers
 * a request, fetch_send starts it and waits for the head, and fetch_read_body collects the body
 * piece by piece. The transfer runs on a worker thread, whose curl callbacks fill the request's
 * buffer and answer waiting calls, while page calls drain it and wake the worker. Redirects are
 * followed by hand, one transfer per hop, so that each target passes the scope check. A request
 * stays registered, and counts against the limit, until its end has been delivered, it is
 * cancelled or its page ends.
 */
#include "shell/modules/http.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "platform/url.h"
#include "base/worker_pool.h"
#include "config/deployment.h"
#include "platform/curl_easy.h"
#include "shell/modules/cookie_jar.h"
#include "shell/modules/http_head.h"
#include "shell/modules/url_scope.h"

namespace qdx::shell::modules {
namespace {

using Clock = std::chrono::steady_clock;

// Field values per RFC 9110: visible characters, spaces and tabs, and
// obs-text; never CR, LF or NUL, which would end or split the header.
bool is_field_value(std::string_view s) {
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall under the
    // 0x20 test and be refused. With it, the two UTF-8 bytes 0xC3 0xA9 pass.
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}
// Headers that carry the message's framing or the connection; curl writes
// them itself, and a page's own value would desynchronise the stream.
bool is_framing_header(std::string_view lname) {
  static constexpr std::string_view kNames[] = {"host",    "content-length", "transfer-encoding",
                                                "connection", "keep-alive", "upgrade",
                                                "te",      "trailer",        "expect",
                                                "proxy-connection"};
  // The comparison is exact, so the name must already be in lower case; fetch() lowers it first.
  for (auto n : kNames)
    if (n == lname) return true;
  return false;
}

// ---------------------------------------------------------------------------

struct Request {
  std::uint64_t id = 0;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::optional<std::string> body;
  int max_redirects = 20;
  std::optional<std::chrono::milliseconds> timeout;
  std::vector<config::ScopeRecord> scopes;
  // The page that made it: only that page reaches it, and its end ends it.
  const Page* owner = nullptr;
  std::weak_ptr<Page> page;
  std::uint64_t page_hook = 0;

  // Guards the fields below. Those above are filled in by fetch() before the page learns the id,
  // and the worker then reads them without a lock; page_hook is the exception and belongs to
  // Shared::mu. The code does not hold this lock and Shared::mu together, so they need no order
  // between them.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool cancelled = false;
  bool head_ready = false;
  Json head;
  std::optional<std::string> failure;
  std::vector<Responder> head_waiters;
  Bytes buf;
  std::size_t buf_off = 0;
  // The transfer is over, but buf may still hold bytes and failure the outcome. The request stays
  // registered until a read has collected them.
  bool body_done = false;
  // At most one read waits here, and it is only parked while the buffer is empty and the transfer
  // still runs.
  Responder reader;

  std::size_t buffered() const { return buf.size() - buf_off; }
  Bytes take(std::size_t max) {
    std::size_t n = std::min(max, buffered());
    Bytes out;
    // When everything fits and nothing was taken before, the buffer changes hands without a copy.
    // Otherwise buf_off moves on: with 10 bytes and max 4, the calls give 4, 4 and 2 bytes, and
    // the last one empties buf and sets buf_off back to 0.
    if (buf_off == 0 && n == buf.size()) {
      out.swap(buf);
    } else {
      out.assign(buf.begin() + static_cast<std::ptrdiff_t>(buf_off),
                 buf.begin() + static_cast<std::ptrdiff_t>(buf_off + n));
      buf_off += n;
      if (buf_off == buf.size()) {
        buf.clear();
        buf_off = 0;
      }
    }
    return out;
  }
};

constexpr const char* kCancelled = "Anfrage abgebrochen";
constexpr const char* kNotRead = "Antwort nicht abgeholt: Zeitüberschreitung";

// Held by the module and by each running worker job, so a transfer can finish even after the
// module is gone. Its mutex guards the map, next_id and the page_hook of the requests.
struct Shared {
  HttpLimits limits;
  std::shared_ptr<CookieJar> jar;
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Request>> requests;
  std::uint64_t next_id = 1;

  std::shared_ptr<Request> find(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = requests.find(id);
    return it == requests.end() ? nullptr : it->second;
  }
  void forget(std::uint64_t id) {
    std::shared_ptr<Request> req;
    std::uint64_t hook = 0;
    {
      std::lock_guard lock(mu);
      auto it = requests.find(id);
      // A second call for the same id does nothing, so a cancel and the end of the transfer may
      // both forget the request.
      if (it == requests.end()) return;
      req = std::move(it->second);
      requests.erase(it);
      hook = req->page_hook;
    }
    // Taken back after the lock is released, since this calls into the page. A hook of 0 means
    // none was set.
    if (auto page = req->page.lock(); page && hook) page->forget(hook);
  }

  // Ends the request as fetch_cancel does: the transfer stops, calls that
  // wait for it are answered with the cancel text, and it is forgotten. With
  // body_only, a request whose transfer has ended keeps its outcome.
  void abort(const std::shared_ptr<Request>& req, bool body_only = false);
};

void answer_all(std::vector<Responder>& to, const Answer& a) {
  for (auto& r : to) r(a);
  to.clear();
}

void Shared::abort(const std::shared_ptr<Request>& req, bool body_only) {
  std::vector<Responder> waiters;
  Responder reader;
  {
    // Waiters and reader are moved out under the lock, so the worker's own end finds them gone and
    // no call is answered twice. The notify wakes a worker that waits in on_body for room in the
    // buffer; it sees cancelled and stops.
    std::lock_guard lock(req->mu);
    if (!(body_only && req->body_done)) {
      req->cancelled = true;
      if (!req->failure) req->failure = kCancelled;
    }
    waiters.swap(req->head_waiters);
    reader = std::move(req->reader);
    req->reader = nullptr;
    req->buf.clear();
    req->buf_off = 0;
    req->cv.notify_all();
  }
  forget(req->id);
  answer_all(waiters, Answer::err_text(kCancelled));
  if (reader) reader(Answer::err_text(kCancelled));
}

// What one transfer (one hop of a request) sees in curl's callbacks.
struct Transfer {
  // A plain pointer suffices: run_request holds the request for as long as curl can call back.
  // Each hop gets a new Transfer, so the byte count and flags start afresh, while the deadline is
  // handed on from hop to hop.
  Request* req = nullptr;
  const HttpLimits* limits = nullptr;
  std::string current_url;
  ResponseHead head;
  bool follow = false;      // this hop may be redirected
  bool redirecting = false; // the response is a redirect we follow: body discarded
  std::size_t received = 0;
  bool too_large = false;
  bool timed_out = false;
  bool not_read = false;  // the page stopped reading past the limit
  platform::StallClock quiet;
  std::optional<Clock::time_point> deadline;
};

size_t on_header(char* data, size_t size, size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  // A status line opens a new head within the same transfer, so what an earlier head decided no
  // longer holds.
  if (line.starts_with("HTTP/")) t.redirecting = false;
  if (t.head.take(line) != ResponseHead::Line::End) return line.size();
  const long status = t.head.status;
  // A redirect that is to be followed stays hidden from the page: no head is stored and the
  // waiters keep waiting for the next hop. Once the hops are used up, or without a Location, the
  // 3xx response is delivered like any other.
  if (t.follow && t.head.has_location &&
      (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
    t.redirecting = true;
    return line.size();
  }
  Request& r = *t.req;
  std::vector<Responder> waiters;
  {
    std::lock_guard lock(r.mu);
    r.head = {{"status", status},
              {"statusText", t.head.status_text},
              {"headers", t.head.headers},
              {"url", t.current_url},
              {"rid", r.id}};
    r.head_ready = true;
    waiters.swap(r.head_waiters);
  }
  // Read without the lock, as only this worker thread writes the head.
  answer_all(waiters, Answer::ok(r.head));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  if (t.redirecting) return len;
  Request& r = *t.req;
  Responder reader;
  Bytes chunk;
  {
    std::unique_lock lock(r.mu);
    // Returning fewer bytes than were given makes curl abort the transfer. run_request then finds
    // the reason in the flags, not in curl's error code.
    if (r.cancelled) return 0;
    t.received += len;
    if (t.received > t.limits->max_body) {
      t.too_large = true;
      return 0;
    }
    r.buf.insert(r.buf.end(), reinterpret_cast<const std::uint8_t*>(data),
                 reinterpret_cast<const std::uint8_t*>(data) + len);
    // A waiting read gets the new bytes at once; what exceeds one chunk stays in the buffer for
    // the next read.
    if (r.reader) {
      reader = std::move(r.reader);
      r.reader = nullptr;
      chunk = r.take(t.limits->chunk);
    }
  }
  if (reader) reader(Answer::bytes(std::move(chunk)));
  // The answer went out without the lock, so the page may have read more in the meantime; the
  // level is measured again here. The check comes after the insert, so the buffer can pass its
  // limit by up to one piece from curl. Blocking here stops curl from taking more off the
  // connection until a read makes room.
  std::unique_lock lock(r.mu);
  if (r.buffered() >= t.limits->buffer) {
    if (!r.cv.wait_for(lock, t.limits->reader_wait,
                       [&] { return r.cancelled || r.buffered() < t.limits->buffer; })) {
      t.not_read = true;
      return 0;
    }
    // Waiting for the page is no stall of the peer.
    t.quiet.restart();
  }
  return r.cancelled ? 0 : len;
}

int on_progress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(ud);
  {
    std::lock_guard lock(t.req->mu);
    if (t.req->cancelled) return 1;
  }
  auto now = Clock::now();
  // The stall clock gets the sum of both directions, so a long upload counts as progress too. The
  // deadline is a fixed point in time that covers all hops, including time spent waiting for the
  // page to read.
  if (t.quiet.stalled(dlnow + ulnow, t.limits->stall, now) || (t.deadline && now > *t.deadline)) {
    t.timed_out = true;
    return 1;
  }
  return 0;
}

bool same_origin(std::string_view a, std::string_view b) {
  // An address that cannot be parsed matches nothing, so the caller drops the credentials. A step
  // from http to https on the same host is also a change of origin.
  auto ua = qdx::platform::parse_url(a), ub = qdx::platform::parse_url(b);
  return ua && ub && ua->scheme == ub->scheme && ua->host == ub->host && ua->port == ub->port;
}

// Runs the request to its end on the calling (worker) thread.
void run_request(std::shared_ptr<Shared> shared, std::shared_ptr<Request> req) {
  const HttpLimits& limits = shared->limits;
  // The program is ending: the transfer stops like a cancelled one.
  std::optional<qdx::StopHook> stop_hook(std::in_place, [req] {
    std::lock_guard lock(req->mu);
    req->cancelled = true;
    req->cv.notify_all();
  });
  char errbuf[CURL_ERROR_SIZE];
  platform::CurlHandle handle = platform::make_curl_handle({.protocols = "http,https", .connect = limits.connect}, errbuf);
  CURL* h = handle.get();
  // Working copies: a redirect may change the method, drop the body, remove headers and replace
  // the address for the next hop.
  std::string method = req->method;
  std::optional<std::string> body = req->body;
  auto headers = req->headers;
  std::string url = req->url;
  std::optional<std::string> failure;
  bool set_cookie = false;
  bool not_read = false;
  std::optional<Clock::time_point> deadline;
  if (req->timeout) deadline = Clock::now() + *req->timeout;

  if (!h) failure = "HTTP-Anfrage nicht möglich";
  if (h) {
    platform::curl::set(h, CURLOPT_SHARE, shared->jar->share());
    platform::curl::set(h, CURLOPT_COOKIEFILE, "");
    shared->jar->load_once(h);
  }
  for (int hop = 0; h && !failure; ++hop) {
    Transfer t;
    t.req = req.get();
    t.limits = &limits;
    t.current_url = url;
    // With max_redirects 1, hop 0 may be followed and hop 1 may not: a second redirect reaches the
    // page as the response itself. This also bounds the loop.
    t.follow = hop < req->max_redirects;
    t.deadline = deadline;
    // curl may fail without writing a text, and one left from an earlier hop must not be shown
    // then.
    errbuf[0] = '\0';
    // curl keeps only pointers to this list and to the body, so both must live until perform has
    // returned.
    platform::CurlList hl;
    for (const auto& [n, v] : headers) platform::append_header(hl, n, v);
    platform::curl::set(h, CURLOPT_URL, url.c_str());
    // curl must not follow by itself: the target would escape the scope check and the removal of
    // credentials below.
    platform::curl::set(h, CURLOPT_FOLLOWLOCATION, 0L);
    platform::curl::set(h, CURLOPT_HTTPHEADER, hl.get());
    platform::curl::set(h, CURLOPT_ACCEPT_ENCODING, "");
    platform::curl::set(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    platform::set_transfer_callbacks(h, &on_header, &on_body, &on_progress, &t);
    platform::curl::set(h, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    platform::curl::set(h, CURLOPT_HTTPGET, 1L);
    if (body) {
      // The size is given explicitly because a body decoded from Base64 may contain zero bytes, at
      // which curl would otherwise end it.
      platform::curl::set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      platform::curl::set(h, CURLOPT_POSTFIELDS, body->data());
    }
    // The body options already make the request a POST, so that name is not forced. A PUT with a
    // body uses the same options under its own name, and a POST without one is sent in the form of
    // a GET named POST. The null also clears a name set for an earlier hop.
    platform::curl::set(h, CURLOPT_CUSTOMREQUEST,
                     method == "GET" || method == "HEAD" || (method == "POST" && body) ? nullptr : method.c_str());

    CURLcode rc = platform::curl::perform(h);
    // Gathered over all hops, so a cookie set by a redirect is saved as well.
    set_cookie = set_cookie || t.head.set_cookie;
    bool cancelled;
    {
      std::lock_guard lock(req->mu);
      cancelled = req->cancelled;
    }
    // The order matters: the first four cases stop curl from within a callback, so rc is an error
    // for them too. A body over the limit, for one, would otherwise be reported as a general write
    // error.
    if (t.not_read) {
      not_read = true;
      failure = kNotRead;
    } else if (cancelled) {
      failure = kCancelled;
    } else if (t.too_large) {
      failure = fmt::format("Antwort zu groß: höchstens {} MiB", limits.max_body >> 20);
    } else if (t.timed_out) {
      failure = "Zeitüberschreitung der Anfrage";
    } else if (rc != CURLE_OK) {
      failure = fmt::format("Anfrage fehlgeschlagen: {}", platform::curl_failure_text(rc, errbuf));
    } else if (t.redirecting) {
      char* next = nullptr;
      // curl resolves a relative Location against the current address. The text belongs to the
      // handle, so it is copied before the handle is used again.
      platform::curl::info(h, CURLINFO_REDIRECT_URL, &next);
      std::string target = next ? next : "";
      if (target.empty()) {
        failure = "Weiterleitung ohne gültiges Ziel";
      } else if (check_url_scope(req->scopes, target) != ScopeVerdict::Allowed) {
        failure = fmt::format("Weiterleitung nicht erlaubt: {}", target);
      } else {
        // A POST answered with 301, 302 or 303 goes on as a GET without a body. A PUT keeps its
        // method and body on 301 and 302 but becomes a GET on 303; 307 and 308 change nothing.
        if (t.head.status == 303 && method != "HEAD") {
          method = "GET";
          body.reset();
        } else if ((t.head.status == 301 || t.head.status == 302) && method == "POST") {
          method = "GET";
          body.reset();
        }
        // These headers describe a body that is no longer sent.
        if (!body)
          std::erase_if(headers, [](const auto& p) { return p.first.starts_with("content-"); });
        // Credentials meant for one origin do not travel to another.
        if (!same_origin(url, target))
          std::erase_if(headers, [](const auto& p) { return p.first == "authorization" || p.first == "cookie"; });
        url = target;
        continue;
      }
    }
    break;
  }
  // Must come before the handle is closed, as the cookies are taken from it.
  if (h && set_cookie) shared->jar->save_from(h);
  handle.reset();
  stop_hook.reset();

  std::vector<Responder> waiters;
  Responder reader;
  Answer last;
  bool ended = false;
  {
    std::lock_guard lock(req->mu);
    // From here on read_body no longer parks a read. If the head was delivered and no read is
    // waiting, nothing is answered now: the remaining bytes and the outcome stay for later reads.
    req->body_done = true;
    req->failure = failure;
    if (not_read) {
      // Nobody reads it, so nobody is told: it only stops counting against
      // the open requests and lets go of its buffer.
      req->buf.clear();
      req->buf_off = 0;
      ended = true;
    } else if (!req->head_ready) {
      waiters.swap(req->head_waiters);
      if (!failure) failure = "Anfrage ohne Antwort beendet";
      last = Answer::err_text(*failure);
    } else if (req->reader) {
      reader = std::move(req->reader);
      req->reader = nullptr;
      if (req->buffered() > 0) {
        last = Answer::bytes(req->take(limits.chunk));
      } else {
        ended = true;
        // A waiting read learns the end of the body from empty bytes, and a broken transfer from
        // its error text.
        last = failure ? Answer::err_text(*failure) : Answer::bytes({});
      }
    }
  }
  // Forgotten before the answer goes out, so the page can open a new request in its place as soon
  // as it hears of the end.
  if (ended) shared->forget(req->id);
  if (!waiters.empty()) {
    shared->forget(req->id);
    answer_all(waiters, last);
  }
  if (reader) reader(last);
}

// ---------------------------------------------------------------------------

class HttpModuleImpl {
 public:
  explicit HttpModuleImpl(HttpSettings s) : shared_(std::make_shared<Shared>()) {
    shared_->limits = s.limits;
    shared_->jar = std::make_shared<CookieJar>(std::move(s.cookie_file));
  }

  bool handle(ModuleCall& c) {
    // True means that the command belongs here, even if it was answered with an error; false
    // leaves it to others.
    if (c.command == "fetch") return fetch(c), true;
    if (c.command == "fetch_send") return send(c), true;
    if (c.command == "fetch_read_body") return read_body(c), true;
    if (c.command == "fetch_cancel") return cancel(c, false), true;
    if (c.command == "fetch_cancel_body") return cancel(c, true), true;
    return false;
  }

 private:
  static void fail(ModuleCall& c, std::string text) { c.respond(Answer::err_text(std::move(text))); }

  void fetch(ModuleCall& c) {
    const Json& a = c.args;
    if (!a.is_object() || !a.contains("url") || !a["url"].is_string())
      return fail(c, "Ungültige Argumente: „url“ fehlt");
    auto req = std::make_shared<Request>();
    req->url = a["url"].get<std::string>();
    switch (check_url_scope(c.scopes, req->url)) {
      case ScopeVerdict::Allowed: break;
      case ScopeVerdict::Malformed: return fail(c, fmt::format("URL ungültig: {}", req->url));
      case ScopeVerdict::Refused: return fail(c, fmt::format("URL nicht erlaubt: {}", req->url));
    }
    // Scope patterns match the canonical text; curl gets the same text.
    req->url = canonical_scope_url(req->url);
    req->method = "GET";
    if (a.contains("method") && !a["method"].is_null()) {
      if (!a["method"].is_string() || !is_http_token(a["method"].get<std::string>()))
        return fail(c, "Ungültige Methode");
      // Raised to upper case before the comparison, so "trace" is refused like "TRACE".
      req->method = qdx::to_ascii_upper(a["method"].get<std::string>());
      if (req->method == "CONNECT" || req->method == "TRACE" || req->method == "TRACK")
        return fail(c, fmt::format("Methode nicht erlaubt: {}", req->method));
    }
    if (a.contains("headers") && !a["headers"].is_null()) {
      const Json& hs = a["headers"];
      std::vector<std::pair<std::string, std::string>> list;
      if (hs.is_object()) {
        for (auto it = hs.begin(); it != hs.end(); ++it) {
          if (!it.value().is_string()) return fail(c, fmt::format("Ungültige Kopfzeile: {}", it.key()));
          list.emplace_back(it.key(), it.value().get<std::string>());
        }
      } else if (hs.is_array()) {
        for (const auto& p : hs) {
          if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string())
            return fail(c, "Ungültige Kopfzeilen: erwartet [Name, Wert]");
          list.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
        }
      } else {
        return fail(c, "Ungültige Kopfzeilen");
      }
      for (auto& [n, v] : list) {
        // The name has just failed the check and may hold control characters; dump() quotes and
        // escapes them for the message.
        if (!is_http_token(n)) return fail(c, fmt::format("Ungültiger Kopfzeilenname: {}", Json(n).dump()));
        if (!is_field_value(v)) return fail(c, fmt::format("Ungültiger Wert der Kopfzeile {}", n));
        std::string ln = qdx::to_ascii_lower(n);
        if (is_framing_header(ln)) return fail(c, fmt::format("Kopfzeile nicht erlaubt: {}", ln));
        // run_request looks for "content-", "authorization" and "cookie" in lower case, so the
        // names must be stored that way.
        req->headers.emplace_back(std::move(ln), std::string(qdx::trim_ascii_space(v)));
      }
    }
    // If both forms are given, "body" wins and "bodyBase64" is not looked at.
    if (a.contains("body") && !a["body"].is_null()) {
      if (!a["body"].is_string()) return fail(c, "Ungültiger Inhalt: „body“ ist kein Text");
      req->body = a["body"].get<std::string>();
    } else if (a.contains("bodyBase64") && !a["bodyBase64"].is_null()) {
      if (!a["bodyBase64"].is_string()) return fail(c, "Ungültiger Inhalt: „bodyBase64“ ist kein Text");
      auto bytes = qdx::base64_decode(a["bodyBase64"].get<std::string>());
      if (!bytes) return fail(c, "Ungültiger Inhalt: kein gültiges Base64");
      req->body = std::move(*bytes);
    }
    // An empty text is still a body, so a GET with "" is refused too.
    if (req->body && (req->method == "GET" || req->method == "HEAD"))
      return fail(c, fmt::format("{} ohne Inhalt", req->method));
    req->max_redirects = shared_->limits.max_redirects;
    if (a.contains("maxRedirections") && !a["maxRedirections"].is_null()) {
      if (!a["maxRedirections"].is_number_integer() || a["maxRedirections"].get<std::int64_t>() < 0)
        return fail(c, "Ungültige Argumente: „maxRedirections“");
      // The smaller value is chosen in 64 bits before the cast: 5000000000 becomes the module's
      // limit instead of being cut to some other int.
      req->max_redirects =
          static_cast<int>(std::min<std::int64_t>(a["maxRedirections"].get<std::int64_t>(),
                                                  shared_->limits.max_redirects));
    }
    if (a.contains("timeoutMs") && !a["timeoutMs"].is_null()) {
      if (!a["timeoutMs"].is_number_integer() || a["timeoutMs"].get<std::int64_t>() <= 0)
        return fail(c, "Ungültige Argumente: „timeoutMs“");
      req->timeout = std::chrono::milliseconds(a["timeoutMs"].get<std::int64_t>());
    }
    req->scopes = c.scopes;
    req->owner = c.page.get();
    req->page = c.page;
    {
      // Count and insert share one lock, so two calls cannot both take the last free place.
      std::lock_guard lock(shared_->mu);
      if (shared_->requests.size() >= shared_->limits.max_requests)
        return fail(c, "Zu viele offene Anfragen");
      req->id = shared_->next_id++;
      shared_->requests.emplace(req->id, req);
    }
    if (c.page) {
      // Set before the hook can run: forget() takes the hook back by it.
      std::weak_ptr<Shared> weak = shared_;
      std::weak_ptr<Request> weak_req = req;
      auto hook = c.page->on_end([weak, weak_req] {
        auto shared = weak.lock();
        auto r = weak_req.lock();
        if (shared && r) shared->abort(r);
      });
      std::lock_guard lock(shared_->mu);
      req->page_hook = hook;
    }
    c.respond(Answer::ok(req->id));
  }

  std::shared_ptr<Request> request_of(ModuleCall& c) {
    const Json& a = c.args;
    if (!a.is_object() || !a.contains("rid") || !a["rid"].is_number_integer() || a["rid"].get<std::int64_t>() < 0) {
      fail(c, "Ungültige Argumente: „rid“ fehlt");
      return nullptr;
    }
    auto id = a["rid"].get<std::uint64_t>();
    auto req = shared_->find(id);
    // The owner pointer is only compared, not followed, so it may outlive its page. A request of
    // another page gets the same answer as an unknown id.
    if (req && req->owner != c.page.get()) req = nullptr;
    if (!req) fail(c, fmt::format("Unbekannte Anfrage: {}", id));
    return req;
  }

  void send(ModuleCall& c) {
    auto req = request_of(c);
    if (!req) return;
    bool start = false;
    {
      std::lock_guard lock(req->mu);
      // A repeated fetch_send gets the stored head again. Before the head is there, further calls
      // join the waiters, and only the first one starts the transfer.
      if (req->head_ready) {
        Json head = req->head;
        return c.respond(Answer::ok(std::move(head)));
      }
      if (req->body_done) return fail(c, req->failure.value_or("Anfrage beendet"));
      req->head_waiters.push_back(c.respond);
      start = !std::exchange(req->started, true);
    }
    if (!start) return;
    if (qdx::shared_workers().post([shared = shared_, req] { run_request(shared, req); })) return;
    std::vector<Responder> waiters;
    {
      // The job will not run, so its closing steps are done here.
      std::lock_guard lock(req->mu);
      waiters.swap(req->head_waiters);
      req->body_done = true;
    }
    shared_->forget(req->id);
    answer_all(waiters, Answer::err_text("HTTP-Anfrage nicht möglich: das Programm wird beendet"));
  }

  void read_body(ModuleCall& c) {
    auto req = request_of(c);
    if (!req) return;
    Answer now;
    bool answer_now = true, done = false;
    {
      std::lock_guard lock(req->mu);
      if (!req->head_ready) {
        now = Answer::err_text("Antwort noch nicht da: erst fetch_send");
      } else if (req->reader) {
        // Buffered bytes come before the outcome, so a page receives everything that arrived
        // before an error. Once the end or the error has been delivered the request is forgotten,
        // and a further read gets the answer for an unknown id.
        now = Answer::err_text("Der Inhalt wird bereits gelesen");
      } else if (req->buffered() > 0) {
        now = Answer::bytes(req->take(shared_->limits.chunk));
        // Wakes the worker if it waits in on_body for the buffer to drain.
        req->cv.notify_all();
      } else if (req->body_done) {
        done = true;
        now = req->failure ? Answer::err_text(*req->failure) : Answer::bytes({});
      } else {
        req->reader = c.respond;
        answer_now = false;
      }
    }
    if (done) shared_->forget(req->id);
    if (answer_now) c.respond(std::move(now));
  }

  void cancel(ModuleCall& c, bool body_only) {
    auto req = request_of(c);
    if (!req) return;
    shared_->abort(req, body_only);
    c.respond(Answer::ok(nullptr));
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

HttpSettings HttpSettings::defaults() {
  HttpSettings s;
  std::filesystem::path data;
  // Only absolute paths count; a relative XDG_DATA_HOME is passed over in favour of HOME. With
  // neither, cookie_file is not set here.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') data = x;
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    data = std::filesystem::path(home) / ".local/share";
  if (!data.empty()) s.cookie_file = data / config::deployment::kAppIdentifier / ".cookies";
  return s;
}

ModuleHandler make_http_module(HttpSettings settings) {
  // Copies of the handler share this one module, and with it the open requests and the cookie jar.
  auto impl = std::make_shared<HttpModuleImpl>(std::move(settings));
  return [impl](ModuleCall& c) { return impl->handle(c); };
}

}  // namespace qdx::shell::modules
