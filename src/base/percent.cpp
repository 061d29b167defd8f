/*
 * Undoes percent-encoding in one pass over the bytes, so decoded output is not decoded again:
 * "%2541" gives "%41".
 */
#include "base/percent.h"

#include "base/ascii.h"
#include "base/unicode_text.h"

namespace qdx {

std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both digit reads inside s, so a final "%4" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) { return utf8_lossy(percent_decode_bytes(s)); }

}  // namespace qdx
