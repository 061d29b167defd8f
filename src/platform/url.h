// URLs parsed and written out as the WHATWG URL Standard does, for checks
// of raw page text: every check reads the host, port and path a browser
// would use, however the text spells them ("https://evil\@host", IPv4
// number forms, IDNA, tabs inside the scheme).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qdx::platform {

struct Url {
  std::string scheme;  // lower case
  std::string username;  // percent-encoded
  std::optional<std::string> password;  // percent-encoded; absent when empty
  // Serialised: a lower-case ASCII domain, a dotted IPv4 address, "[...]"
  // for IPv6, or the opaque host of a non-special scheme. Empty for a file
  // URL without host; absent when the URL has no authority.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  // Serialised: "/"-separated segments, percent-encoded, dot segments
  // resolved; or the opaque path of "mailto:x" and the like.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;  // percent-encoded, without "?"
  std::optional<std::string> fragment;  // percent-encoded, without "#"
};

// Nothing when the text is not a URL (relative text needs a base).
std::optional<Url> parse_url(std::string_view text);
std::optional<Url> parse_url(std::string_view text, const Url& base);

// The standard's serialisation (href); parsing it again gives the same Url.
std::string url_href(const Url& url, bool with_fragment = true);

std::string fragment_percent_encode(std::string_view text);

// The standard's forbidden host code points, and the forbidden domain
// code points (those, the C0 controls, "%" and DEL).
bool forbidden_host_code_point(char c);
bool forbidden_domain_code_point(char c);

}  // namespace qdx::platform
