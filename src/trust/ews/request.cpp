/*
 * Reads a relay request from JSON and turns it into the exact HTTP/1.1 bytes to send.
 * read_ews_request takes an object or a six-element array, and both end in from_values, which
 * checks types and presence. prepare_ews_request then applies the rules on address, port and
 * method, and adds the pool key and the identity by which a slot decides on reuse. Reading errors
 * are plain strings, while preparation errors are EwsError records with status 400.
 */
#include "trust/ews/request.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json_arg.h"
#include "platform/url.h"

namespace qdx::trust::ews {
namespace {

constexpr const char* kRecord = "struct EwsRequest";
// Must match kNames and the positions used in from_values; it is also the exact length demanded of
// an array.
constexpr std::size_t kFields = 6;

// JSON null counts as absent; any other value must convert to text or the whole request is
// refused.
Result<std::optional<std::string>, std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = json_arg::to_text(v);
  if (!t) return err(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

// Filled in place: moving the map out of a result trips a false warning
// of g++ 12 about its single bucket.
std::optional<std::string> headers_into(const Json& v, std::unordered_map<std::string, std::string>& out) {
  // Unlike the optional texts, headers given as null are refused here; only a missing field leaves
  // the map empty.
  if (!v.is_object()) return json_arg::invalid_type(v, "a map");
  for (const auto& [name, value] : v.items()) {
    auto t = json_arg::to_text(value);
    if (!t) return std::move(t.error());
    // emplace keeps the first value if a name is already in the map.
    out.emplace(name, std::move(*t));
  }
  return std::nullopt;
}

// The six values in order, each possibly absent (nullptr).
Result<EwsRequest, std::string> from_values(const Json* const (&values)[kFields], const char* const (&names)[kFields]) {
  EwsRequest r;
  // Only url and method are required. Both are checked for presence before either is converted, so
  // a missing method is reported ahead of a url of the wrong type.
  for (std::size_t i = 0; i < 2; ++i)
    if (!values[i]) return err(fmt::format("missing field `{}`", names[i]));
  auto url = json_arg::to_text(*values[0]);
  if (!url) return err(std::move(url.error()));
  r.url = std::move(*url);
  auto method = json_arg::to_text(*values[1]);
  if (!method) return err(std::move(method.error()));
  r.method = std::move(*method);
  if (values[2])
    if (auto e = headers_into(*values[2], r.headers)) return err(std::move(*e));
  // In the order of fields 3 to 5, hence the offset below: values[4] fills optional[1], the
  // connection.
  std::optional<std::string>* optional[] = {&r.body, &r.connection, &r.pin};
  for (std::size_t i = 3; i < kFields; ++i) {
    if (!values[i]) continue;
    auto t = optional_text(*values[i]);
    if (!t) return err(std::move(t.error()));
    *optional[i - 3] = std::move(*t);
  }
  return r;
}

// A line break in a name or value would start another header line, and a colon in the name would
// move the split between the two. Header names have no case, so "HOST" is matched as well.
bool header_allowed(const std::string& name, const std::string& value) {
  if (name.find_first_of(":\r\n") != std::string::npos) return false;
  if (value.find_first_of("\r\n") != std::string::npos) return false;
  // The relay writes these itself; a second copy would split the framing.
  for (const char* own : {"host", "content-length", "connection", "transfer-encoding"})
    if (iequals_ascii(name, own)) return false;
  return true;
}

}  // namespace

Result<std::unordered_map<std::string, std::string>, std::string> read_ews_headers(const Json& v) {
  std::unordered_map<std::string, std::string> out;
  if (auto e = headers_into(v, out)) return err(std::move(*e));
  return out;
}

// `repeated` carries the names the JSON text gave more than once, which the parsed value can no
// longer show. It matters for objects only, as array elements have no names.
Result<EwsRequest, std::string> read_ews_request(const Json& v, std::span<const std::string> repeated) {
  static constexpr const char* kNames[kFields] = {"url", "method", "headers", "body", "connection", "pin"};
  const Json* values[kFields] = {};
  if (v.is_object()) {
    // Other keys are ignored, given twice or not.
    for (const std::string& name : repeated)
      if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames))
        return err(fmt::format("duplicate field `{}`", name));
    // Absent keys stay nullptr, which from_values tells apart from a key holding null.
    for (std::size_t i = 0; i < kFields; ++i)
      if (auto it = v.find(kNames[i]); it != v.end()) values[i] = &*it;
    return from_values(values, kNames);
  }
  if (v.is_array()) {
    // An array has to spell out all six places, with null for an absent body, connection or pin;
    // an object may simply omit them.
    if (v.size() < kFields) return err(fmt::format("invalid length {}, expected {} with 6 elements", v.size(), kRecord));
    if (v.size() > kFields) return err(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (std::size_t i = 0; i < kFields; ++i) values[i] = &v[i];
    return from_values(values, kNames);
  }
  return err(json_arg::invalid_type(v, kRecord));
}

// Nothing is sent here: each refusal comes before a slot or connection is touched.
Result<PreparedRequest, EwsError> prepare_ews_request(const EwsRequest& r) {
  auto url = platform::parse_url(r.url);
  if (!url) return err(bad_request("Ungültige Adresse"));
  // A user name or a non-empty password in the address is refused, since neither would be carried
  // into the request built below.
  const bool credentials = !url->username.empty() || (url->password && !url->password->empty());
  if (url->scheme != "https" || credentials) return err(bad_request("Exchange-Server muss mit https:// erreichbar sein"));
  if (!url->host || url->host->empty()) return err(bad_request("Ungültige Adresse"));
  const std::uint16_t port = url->port.value_or(443);
  if (port != 443 && port != 8443) return err(bad_request("Port nicht erlaubt"));
  // Compared exactly, so "post" is refused.
  if (r.method != "POST" && r.method != "GET") return err(bad_request("Methode nicht erlaubt"));

  PreparedRequest p;
  p.host = *url->host;
  p.port = port;
  // Text that is no full digest leaves the pin unset, and the system's verdict alone then decides.
  if (r.pin) p.pin = parse_pin(*r.pin);
  // The request line needs a target even when the address has no path. Path "/ews" with query
  // "a=1" gives "/ews?a=1"; a fragment is not added.
  std::string target = url->path.empty() ? "/" : url->path;
  if (url->query) target += "?" + *url->query;
  const std::string_view body = r.body ? std::string_view(*r.body) : std::string_view();
  // Content-Length counts bytes, not characters, and is 0 without a body. The Host header names
  // the port only when it is not the default, as in "mail.example:8443".
  p.bytes = fmt::format("{} {} HTTP/1.1\r\nHost: {}{}\r\nContent-Length: {}\r\nConnection: keep-alive\r\n"
                        "User-Agent: Quendarimox.app\r\n",
                        r.method, target, p.host, port == 443 ? std::string() : fmt::format(":{}", port), body.size());
  // A header that is not allowed is left out silently; the request still goes ahead.
  for (const auto& [name, value] : r.headers)
    if (header_allowed(name, value)) p.bytes += fmt::format("{}: {}\r\n", name, value);
  // The empty line ends the headers, so nothing but the body may follow it.
  p.bytes += "\r\n";
  p.bytes += body;
  // Requests that name no connection share one key, and so wait for each other on the same slot.
  p.key = r.connection.value_or(std::string());
  // Holds the pin as written, not its parsed bytes: the same digest spelled with and without
  // colons gives two identities, and the slot opens a new connection.
  p.identity = fmt::format("{}:{}:{}", p.host, port, r.pin.value_or(std::string()));
  return p;
}

}  // namespace qdx::trust::ews
