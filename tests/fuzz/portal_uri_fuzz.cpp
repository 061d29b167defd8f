// Fuzzes the decoder of the portal's "uri": accepted exactly when the text
// begins with "file:///", and then always an absolute path of valid UTF-8;
// without a "%" the path is the text after the scheme, unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode_text.h"
#include "desktop/snip/portal_uri.h"
#include "fuzz_target.h"

namespace portal_uri_target {

QDX_FUZZ_TARGET(portal_uri) {
  const std::string uri(reinterpret_cast<const char*>(data), size);
  const auto path = qdx::desktop::snip::portal_uri_path(uri);
  const bool local = std::string_view(uri).starts_with("file:///");
  if (path.has_value() != local) std::abort();
  if (!path) return 0;
  if (path->empty() || (*path)[0] != '/' || !qdx::is_valid_utf8(*path)) std::abort();
  const std::string_view rest = std::string_view(uri).substr(7);
  if (rest.find('%') == std::string_view::npos && qdx::is_valid_utf8(rest) && *path != rest) std::abort();
  return 0;
}

}  // namespace portal_uri_target
