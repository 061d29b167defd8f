#include "trust/ews/relay.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <asio/buffer.hpp>

#include "base/unicode_text.h"
#include "runtime/within.h"
#include "trust/ews/pool.h"

namespace qdx::trust::ews {
namespace {

// Most bodies are XML in ASCII: a word at a time, before the full check.
bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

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
  auto got = co_await net::read_http_response(c.stream, c.reader, deadline);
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

OrderedJson ews_response_json(net::HttpResponse r) {
  OrderedJson headers = OrderedJson::object();
  for (auto& [name, value] : r.headers) headers[name] = std::move(value);
  OrderedJson out = OrderedJson::object();
  out["status"] = r.status;
  out["headers"] = std::move(headers);
  out["body"] = is_ascii(r.body) || is_valid_utf8(r.body) ? std::move(r.body) : utf8_lossy(r.body);
  return out;
}

}  // namespace qdx::trust::ews
