// Fuzzes the modified UTF-7 codec of mailbox names: decoding whatever a
// server lists must not crash and must keep valid UTF-8 valid, and every
// valid name must come back unchanged through encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode_text.h"
#include "mail/imap/utf7.h"
#include "fuzz_target.h"

namespace utf7_target {

QDX_FUZZ_TARGET(utf7) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string decoded = qdx::mail::decode_mailbox_name(text);
  if (qdx::is_valid_utf8(text) && !qdx::is_valid_utf8(decoded)) std::abort();
  if (qdx::is_valid_utf8(text)) {
    std::string encoded = qdx::mail::encode_mailbox_name(text);
    for (char c : encoded)
      if (c < 0x20 || c > 0x7E) std::abort();
    if (qdx::mail::decode_mailbox_name(encoded) != text) std::abort();
  }
  return 0;
}

}  // namespace utf7_target
