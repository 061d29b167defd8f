#include "trust/ews/relay.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <asio/buffer.hpp>

#include "base/unicode_text.h"
#include "runtime/within.h"
#include "trust/ews/pool.h"

namespace qdx::trust::ews {
namespace {

// Bytes that a JSON string holds as they are, checked 16 at a time: most
// bodies are XML in ASCII, with a quote now and then.
std::size_t plain_prefix(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed: the bytes from 0x80 on count as below 0x20 too.
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i care = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(care)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

// The sinks of json_string_content: `copy` takes bytes of the source,
// `write` bytes of its own.
struct Counter {
  std::size_t size = 0;
  bool changed = false;
  void copy(const char*, std::size_t n) { size += n; }
  void write(const char*, std::size_t n) {
    size += n;
    changed = true;
  }
};

struct Appender {
  std::string& out;
  void copy(const char* p, std::size_t n) { out.append(p, n); }
  void write(const char* p, std::size_t n) { out.append(p, n); }
};

// Writes over the buffer whose source was moved to its end by as much as
// the text grows: the writer never passes the bytes it has yet to read.
struct InPlace {
  char* at;
  void copy(const char* p, std::size_t n) {
    std::memmove(at, p, n);
    at += n;
  }
  void write(const char* p, std::size_t n) {
    std::memcpy(at, p, n);
    at += n;
  }
};

// The content of a JSON string as dump() writes it, ill-formed UTF-8
// replaced by U+FFFD.
template <class Out>
void json_string_content(std::string_view s, Out& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet handed on
  std::size_t i = 0;
  while (i < s.size()) {
    i += plain_prefix(s.data() + i, s.size() - i);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t at = i;
      if (decode_utf8(s, i)) continue;
      // Skipped before the replacement is written: in place, it may land
      // on the bytes it replaces.
      decode_utf8_lossy(s, i);
      out.copy(s.data() + run, at - run);
      out.write("\xEF\xBF\xBD", 3);
      run = i;
      continue;
    }
    out.copy(s.data() + run, i - run);
    switch (c) {
      case '"': out.write("\\\"", 2); break;
      case '\\': out.write("\\\\", 2); break;
      case '\b': out.write("\\b", 2); break;
      case '\f': out.write("\\f", 2); break;
      case '\n': out.write("\\n", 2); break;
      case '\r': out.write("\\r", 2); break;
      case '\t': out.write("\\t", 2); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.write(u, 6);
      }
    }
    run = ++i;
  }
  out.copy(s.data() + run, s.size() - run);
}

// The answer up to the body's opening quote.
void write_answer_head(const net::HttpResponse& r, std::string& text) {
  Appender out{text};
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, r.status).ptr;
  text += "{\"status\":";
  text.append(digits, static_cast<std::size_t>(end - digits));
  text += ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : r.headers) {
    text += first ? "\"" : ",\"";
    first = false;
    json_string_content(name, out);
    text += "\":\"";
    json_string_content(value, out);
    text += "\"";
  }
  text += "},\"body\":\"";
}

// Escapes the body behind `at` where it lies and closes the answer.
void finish_answer(std::string& text, std::size_t at) {
  const std::size_t n = text.size() - at;
  Counter counted;
  json_string_content(std::string_view(text).substr(at), counted);
  if (counted.changed) {
    const std::size_t grow = counted.size - n;
    text.resize(at + counted.size);
    char* body = text.data() + at;
    std::memmove(body + grow, body, n);
    InPlace out{body};
    json_string_content(std::string_view(body + grow, n), out);
  }
  text += "\"}";
}

// Room for the answer's head and a few escapes, beside the body's own:
// pages never written cost no memory.
std::size_t answer_room(std::size_t body) { return body + body / 4 + 64; }

EwsOutcome failed(std::string message) {
  EwsOutcome o;
  o.kind = EwsOutcome::Kind::failed;
  o.error = connect_error(std::move(message));
  return o;
}

}  // namespace

OrderedJson ews_error_json(const EwsError& e) {
  OrderedJson out = OrderedJson::object();
  out["status"] = e.status;
  out["kind"] = e.kind;
  out["message"] = e.message;
  if (e.fingerprint) out["fingerprint"] = *e.fingerprint;
  return out;
}

asio::awaitable<EwsOutcome> ews_send_and_read(EwsConnection& c, std::string_view request,
                                              std::chrono::steady_clock::time_point deadline) {
  EwsOutcome out;
  std::optional<net::IoResult> wrote;
  if (deadline == std::chrono::steady_clock::time_point::max())
    wrote = co_await c.stream.write_all(asio::buffer(request.data(), request.size()));
  else
    wrote = co_await rt::within_until(c.stream.write_all(asio::buffer(request.data(), request.size())), deadline);
  if (!wrote) {
    out.kind = EwsOutcome::Kind::timed_out;
    co_return out;
  }
  if (wrote->ec) {
    out.kind = EwsOutcome::Kind::lost;
    co_return out;
  }
  // The body is read into the answer's text, behind its head.
  const net::BeforeBody head_first = [](net::HttpResponse& r, std::optional<std::uint64_t> length) {
    write_answer_head(r, r.body);
    if (length) r.body.reserve(r.body.size() + answer_room(static_cast<std::size_t>(*length)));
  };
  auto got = co_await net::read_http_response(c.stream, c.reader, deadline, {}, head_first);
  if (got) {
    out.kind = EwsOutcome::Kind::done;
    out.response = std::move(*got);
    co_return out;
  }
  using K = net::HttpFailure::Kind;
  switch (got.error().kind) {
    case K::lost:
      out.kind = EwsOutcome::Kind::lost;
      co_return out;
    case K::timed_out:
      out.kind = EwsOutcome::Kind::timed_out;
      co_return out;
    case K::bad_status:
      co_return failed("Unerwartete Antwort des Servers");
    case K::broken:
      co_return failed("Verbindung unterbrochen (" + got.error().detail + ")");
    case K::too_many_headers:
      co_return failed("Zu viele Kopfzeilen");
    case K::bad_chunk:
      co_return failed("Ungültige Antwort (chunked)");
    case K::too_large:
      co_return failed("Antwort zu groß");
  }
  co_return failed("Unerwartete Antwort des Servers");
}

asio::awaitable<Result<net::HttpResponse, EwsError>> ews_exchange(EwsRequest request, EwsLimits limits) {
  auto prepared = prepare_ews_request(request);
  if (!prepared) co_return err(std::move(prepared.error()));
  co_return co_await run_pooled_exchange(std::move(*prepared), limits);
}

std::string ews_response_text(net::HttpResponse r) {
  if (r.body_at == 0) {
    std::string text;
    text.reserve(answer_room(r.body.size()));
    write_answer_head(r, text);
    r.body_at = text.size();
    text += r.body;
    r.body = std::move(text);
  }
  finish_answer(r.body, r.body_at);
  return std::move(r.body);
}

}  // namespace qdx::trust::ews
