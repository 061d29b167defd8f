// Fuzzes the Evolution .source settings reader and the plain-text to HTML
// rule: no crash, a lower-case type, and HTML whose only markup is ours.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/import/signatures.h"
#include "fuzz_target.h"

namespace signature_source_target {

QDX_FUZZ_TARGET(signature_source) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace qdx::desktop::import;
  SignatureSource s = parse_signature_source(text);
  for (char c : s.mime_type)
    if (c >= 'A' && c <= 'Z') std::abort();
  if (s.display_name.find('\n') != std::string::npos) std::abort();
  std::string html = plain_signature_html(text);
  if (!html.starts_with("<div>") || !html.ends_with("</div>")) std::abort();
  std::string_view inner = std::string_view(html).substr(5, html.size() - 11);
  if (inner.find('\n') != std::string_view::npos || inner.find('>') != std::string_view::npos) {
    // Only "<br>" may bring a ">" or "<".
    std::string rest(inner);
    for (std::size_t at = rest.find("<br>"); at != std::string::npos; at = rest.find("<br>")) rest.erase(at, 4);
    if (rest.find_first_of("<>\n") != std::string::npos) std::abort();
  } else if (inner.find('<') != std::string_view::npos) {
    std::abort();
  }
  return 0;
}

}  // namespace signature_source_target
