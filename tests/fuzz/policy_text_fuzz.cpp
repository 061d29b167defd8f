// Fuzzes the policy text decoder: whatever the file holds, a decoded text
// is valid UTF-8, UTF-8 input comes back unchanged, and UTF-16 input comes
// back to the same units when encoded again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode_text.h"
#include "desktop/policy/policy_file.h"
#include "fuzz_target.h"

namespace policy_text_target {

namespace {

std::string utf16le(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = qdx::decode_utf8_lossy(utf8, i);
    auto unit = [&](char32_t u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

}  // namespace

QDX_FUZZ_TARGET(policy_text) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = qdx::desktop::policy::decode_policy_text(bytes);
  if (!r) return 0;
  if (!qdx::is_valid_utf8(*r)) std::abort();
  const bool utf16 = bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE";
  if (!utf16 && *r != bytes) std::abort();
  if (utf16 && utf16le(*r) != bytes) std::abort();
  return 0;
}

}  // namespace policy_text_target
