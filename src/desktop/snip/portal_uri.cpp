#include "desktop/snip/portal_uri.h"

#include "base/percent.h"

namespace qdx::desktop::snip {

std::optional<std::string> portal_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme) || uri.size() == kScheme.size() || uri[kScheme.size()] != '/') return std::nullopt;
  return percent_decode(uri.substr(kScheme.size()));
}

}  // namespace qdx::desktop::snip
