/*
 * Splits an absolute URL into its parts and percent-encodes fragments. parse_url cleans the text,
 * lower-cases the scheme, turns backslashes into slashes where the scheme calls for it, then cuts
 * pieces off a shrinking view: fragment, query, authority, with the path as what remains. Each cut
 * relies on the earlier ones, so their order must stay. A part that breaks a rule ends the parse
 * with nothing, never with a half-filled Url. The views point into local strings, so each piece is
 * copied into the result.
 */
#include "base/url.h"

#include <algorithm>
#include <charconv>

namespace qdx {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Doubles as the list behind is_special: a scheme added here also gets the backslash, host and
// path rules of the special ones. Expects lower case.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool canonical_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
        !std::all_of(part.begin(), part.end(), is_digit) || std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// A special host as the standard writes it only when it needs none of the
// steps this splitter leaves out (percent-decoding, IDNA mapping, IPv4
// number forms); otherwise it is refused, never passed on as written.
bool host_as_written_is_canonical(std::string_view host) {
  // Needs a non-empty host, and a bracketed one must end in "]", as parse_url cuts it.
  if (host.front() == '[')
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
  for (char c : host)
    if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return false;
  std::string_view last = host;
  // The dot is dropped only to find the last label. "1.2.3.4." still counts as a number and is
  // refused, because canonical_ipv4 sees the empty fifth part.
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  const bool number = !last.empty() && (std::all_of(last.begin(), last.end(), is_digit) ||
                                        (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')));
  return !number || canonical_ipv4(host);
}

// What the URL standard does to raw input before parsing: leading and
// trailing C0 controls and spaces go, tabs and newlines anywhere go.
std::string cleaned_input(std::string_view text) {
  // Unsigned, or bytes from 0x80 up could compare as negative and be stripped as controls.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view raw) {
  const std::string input = cleaned_input(raw);
  std::string_view text = input;
  Url u;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    u.scheme += lower(c);
  }
  // Before the query, a backslash is a slash in the special schemes:
  // "https://evil\@host/" names the host "evil", as every browser reads it.
  std::string body(text.substr(colon + 1));
  if (is_special(u.scheme)) {
    // Stops at the first "?" or "#", so backslashes in query and fragment survive.
    auto end = body.begin() + static_cast<std::ptrdiff_t>(std::min(body.find_first_of("?#"), body.size()));
    std::replace(body.begin(), end, '\\', '/');
  }
  std::string_view rest = body;

  // The fragment goes first, since it may contain "?": "a#b?c" has the fragment "b?c" and no
  // query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  const bool special = is_special(u.scheme);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    // The last "@" ends the user information, so "a@b@host" names "host". The first ":" within it
    // splits the name from the password, which may hold more colons.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth = auth.substr(at + 1);
      auto c = info.find(':');
      u.username = std::string(info.substr(0, c));
      if (c != std::string_view::npos) u.password = std::string(info.substr(c + 1));
    }
    std::string_view host = auth, port;
    // The colons inside brackets belong to the address, so a port is looked for only after "]".
    if (!auth.empty() && auth.front() == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = auth.substr(0, close + 1);
      std::string_view after = auth.substr(close + 1);
      if (!after.empty() && after.front() != ':') return std::nullopt;
      if (!after.empty()) port = after.substr(1);
    } else if (auto c = auth.find(':'); c != std::string_view::npos) {
      host = auth.substr(0, c);
      port = auth.substr(c + 1);
    }
    // An empty port, as in "host:", is accepted and counts as not given.
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
      unsigned long v = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
      // Checked before the narrowing below, where 65536 would wrap to 0.
      if (ec != std::errc() || v > 65535) return std::nullopt;
      // A scheme without a default compares unequal to every number, so its port is kept.
      if (default_port(u.scheme) != static_cast<std::uint16_t>(v)) u.port = static_cast<std::uint16_t>(v);
    }
    if (special && host.empty() && u.scheme != "file") return std::nullopt;
    if (special && !host.empty() && !host_as_written_is_canonical(host)) return std::nullopt;
    u.host = std::string(host);
    if (special) std::transform(u.host->begin(), u.host->end(), u.host->begin(), lower);
    if (special && rest.empty()) rest = "/";
  } else if (special && u.scheme != "file") {
    // The web view always hands these over with an authority.
    return std::nullopt;
  }
  u.path = std::string(rest);
  return u;
}

std::string fragment_percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Works on bytes, so a multi-byte character yields one escape per byte: C3 A9 becomes
    // "%C3%A9". "%" passes unchanged, which keeps existing escapes from being encoded twice.
    auto c = static_cast<unsigned char>(ch);
    // C0 controls, everything past "~", and space " < > `.
    if (c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace qdx
