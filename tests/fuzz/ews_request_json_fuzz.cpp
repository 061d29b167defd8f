// The Exchange relay's request reader over any JSON the page sends: it
// never throws; a request it reads, written back as an object and as an
// array, reads as the same request; the prepared bytes are one HTTP head
// whose lines hold no CR or LF of their own (no header can be smuggled in)
// and which ends at its first empty line, followed by the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "trust/ews/request.h"
#include "fuzz_target.h"

namespace ews_request_json_target {

using namespace qdx::trust::ews;
using Json = nlohmann::json;

namespace {

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

bool same(const EwsRequest& a, const EwsRequest& b) {
  return a.url == b.url && a.method == b.method && a.headers == b.headers && a.body == b.body &&
         a.connection == b.connection && a.pin == b.pin;
}

}  // namespace

QDX_FUZZ_TARGET(ews_request_json) {
  Json v = Json::parse(data, data + size, nullptr, false);
  if (v.is_discarded()) return 0;
  (void)read_ews_headers(v);
  auto r = read_ews_request(v);
  if (!r) {
    CHECK(!r.error().empty());
    return 0;
  }
  Json headers = Json::object();
  for (const auto& [k, val] : r->headers) headers[k] = val;
  Json o{{"url", r->url},   {"method", r->method},         {"headers", headers},
         {"body", opt(r->body)}, {"connection", opt(r->connection)}, {"pin", opt(r->pin)}};
  auto again = read_ews_request(o);
  CHECK(again.ok() && same(*again, *r));
  Json arr = Json::array({r->url, r->method, headers, opt(r->body), opt(r->connection), opt(r->pin)});
  auto from_array = read_ews_request(arr);
  CHECK(from_array.ok() && same(*from_array, *r));

  auto p = prepare_ews_request(*r);
  if (!p) return 0;
  std::string_view bytes = p->bytes;
  std::size_t end = bytes.find("\r\n\r\n");
  CHECK(end != std::string_view::npos);
  std::string_view head = bytes.substr(0, end + 2);
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < head.size();) {
    std::size_t crlf = head.find("\r\n", pos);
    CHECK(crlf != std::string_view::npos);
    std::string_view line = head.substr(pos, crlf - pos);
    CHECK(!line.empty());
    CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    if (lines > 0) CHECK(line.find(':') != std::string_view::npos);
    ++lines;
    pos = crlf + 2;
  }
  CHECK(lines >= 5);
  return 0;
}

}  // namespace ews_request_json_target
