// A small splitter for absolute URLs as the web view hands them over
// (already serialised by its URL parser), and the URL standard's fragment
// percent-encoding.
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
