// Fuzzes the HTML character references: a name gives at most one
// character, and decoding references and markup keeps valid UTF-8 valid
// without crashing, whatever the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode_text.h"
#include "mail/mime/html_entities.h"
#include "mail/mime/preview.h"
#include "fuzz_target.h"

namespace html_entities_target {

QDX_FUZZ_TARGET(html_entities) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = qdx::mail::mime::decode_html_entity(text)) {
    std::size_t i = 0;
    if (!qdx::decode_utf8(*c, i) || i != c->size()) std::abort();
  }
  bool valid = qdx::is_valid_utf8(text);
  std::string decoded = qdx::mail::mime::decode_entities(text);
  if (valid && !qdx::is_valid_utf8(decoded)) std::abort();
  std::string plain = qdx::mail::mime::html_to_text(text);
  if (valid && !qdx::is_valid_utf8(plain)) std::abort();
  return 0;
}

}  // namespace html_entities_target
