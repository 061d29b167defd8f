// Named HTML character references, the small set mail actually uses: 43
// common names and the Latin-1 letters U+00C0 to U+00FF.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qdx::mail::mime {

// The character (as UTF-8) that the entity name (without "&" and ";")
// stands for, compared case-sensitively, or nothing. "nbsp" gives a plain
// blank: a preview line has no use for a no-break space.
std::optional<std::string> decode_html_entity(std::string_view name);

}  // namespace qdx::mail::mime
