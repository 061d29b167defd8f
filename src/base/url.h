// Absolute URLs split as the URL standard reads them where it matters for
// checks of raw text: the input cleaning (outer C0 controls and spaces,
// tabs and newlines anywhere), the backslash as a slash in the special
// schemes, lower-case special hosts, default ports dropped. Not the whole
// standard yet: hosts are neither IDNA-mapped nor percent-decoded and IPv4
// shorthands stay as written, so such a host never equals an expected
// name. And the standard's fragment percent-encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qdx {

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> host;  // lower case for the special schemes
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// Nothing when the text is not an absolute URL.
std::optional<Url> parse_url(std::string_view text);

std::string fragment_percent_encode(std::string_view text);

}  // namespace qdx
