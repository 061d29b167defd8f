// The URL parser on raw text, absolute and against a base: no crash, what
// it writes out reads back the same, and a host never holds a code point
// the standard forbids there.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.h"
#include "fuzz_target.h"

namespace url_target {

namespace {

// Selects the stricter rules: check requires a host and a path starting with "/" for these
// schemes, and check_host applies the domain set instead of the host set.
bool is_special(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Compares field by field, so an absent host differs from an empty one even if both should look
// alike once written out.
bool same(const qdx::platform::Url& a, const qdx::platform::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.opaque_path == b.opaque_path && a.query == b.query &&
         a.fragment == b.fragment;
}

void check_host(const qdx::platform::Url& u) {
  if (!u.host) return;
  const std::string& h = *u.host;
  // Brackets mark an IPv6 literal; the shortest is "[::]", hence the minimum of 4. Only lowercase
  // hex and colons may stand inside, so a dotted IPv4 tail must already be converted to hex
  // groups.
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 4 || h.back() != ']') std::abort();
    for (char c : std::string_view(h).substr(1, h.size() - 2))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':')) std::abort();
    return;
  }
  const bool special = is_special(u.scheme);
  for (char c : h) {
    // Without the cast, a signed char would be negative for such bytes and never reach 0x80.
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
    // Uppercase is refused only for special schemes; other hosts may keep their case.
    if (special ? qdx::platform::forbidden_domain_code_point(c) || (c >= 'A' && c <= 'Z') : qdx::platform::forbidden_host_code_point(c))
      std::abort();
  }
}

void check(const qdx::platform::Url& u) {
  for (char c : u.scheme)
    if (c >= 'A' && c <= 'Z') std::abort();
  if (is_special(u.scheme)) {
    // The host test comes first because the next check dereferences it.
    if (!u.host || u.opaque_path || u.path.empty() || u.path[0] != '/') std::abort();
    if (u.scheme != "file" && u.host->empty()) std::abort();
  }
  check_host(u);
  // Writing must be a fixed point: the text parses to equal fields and is written as the same text
  // again.
  const std::string href = qdx::platform::url_href(u);
  auto again = qdx::platform::parse_url(href);
  if (!again || !same(*again, u) || qdx::platform::url_href(*again) != href) std::abort();
}

}  // namespace

QDX_FUZZ_TARGET(url) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = qdx::platform::parse_url(text)) check(*u);
  // Parsed once and reused for each input; its credentials, query and fragment give relative
  // references something to inherit or drop.
  static const auto base = qdx::platform::parse_url("https://user:pw@example.com/a/b?q#f");
  // The drive letter brings in the file scheme's own path rules, where ".." does not remove "C:".
  static const auto file_base = qdx::platform::parse_url("file:///C:/a/b");
  if (auto u = qdx::platform::parse_url(text, *base)) check(*u);
  if (auto u = qdx::platform::parse_url(text, *file_base)) check(*u);
  // Controls, space, DEL and bytes from 0x80 up must all come out percent-encoded.
  for (char c : qdx::platform::fragment_percent_encode(text))
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
  return 0;
}

}  // namespace url_target
