/*
 * Decodes, checks, repairs, encodes and trims UTF-8 held in byte strings. Reading rests on
 * seq_len, which accepts one well-formed sequence or reports 0; the callers differ in what they do
 * with that 0: fail, stop, keep the byte, or write U+FFFD. Where a replacement is written,
 * maximal_subpart decides how many bytes it stands for, so decode_utf8_lossy and utf8_lossy step
 * alike. The functions returning a string_view point into the caller's bytes, which must outlive
 * the result.
 */
#include "base/unicode_text.h"

#include <cstdint>

namespace qdx {

bool is_unicode_space(char32_t c) {
  // The zero-width space U+200B is outside the 0x2000 to 0x200A range and does not count.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// Length of the well-formed sequence at s[i], or 0.
std::size_t seq_len(std::string_view s, std::size_t i, char32_t* out = nullptr) {
  // Unsigned bytes, since a plain char may be negative and would fail the range tests below. The
  // caller guarantees i < s.size().
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // C0 and C1 are left out above because they could only begin overlong forms. The mask keeps
    // the payload bits of the lead byte.
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is ill-formed; this test also keeps the loop within
  // bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  if (out) *out = cp;
  return n;
}

// Bytes of the longest prefix at s[i] that could still begin a valid
// sequence (at least 1): an ill-formed sequence becomes one U+FFFD, the
// replacement practice of Unicode and the WHATWG decoder.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  // Allowed range of the second byte. Some lead bytes narrow it: E0 and F0 raise the lower end
  // against overlong forms, ED lowers the upper end against surrogates, F4 against values past
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if (d < lo || d > hi) break;
    // Only the second byte has a narrowed range. E2 82 41 stops at 41 and gives 2; ED A0 80 stops
    // at A0 and gives 1.
    lo = 0x80, hi = 0xBF;
  }
  return k;
}

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  char32_t cp;
  std::size_t n = seq_len(s, i, &cp);
  if (n == 0) return std::nullopt;
  i += n;
  return cp;
}

char32_t decode_utf8_lossy(std::string_view s, std::size_t& i) {
  if (auto cp = decode_utf8(s, i)) return *cp;
  // Reads s[i], so callers must have i inside the text; decode_utf8 left i unchanged on failure.
  i += maximal_subpart(s, i);
  return 0xFFFD;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    if (decode_utf8(s, i)) {
      // Valid sequences are copied as they stand instead of being encoded again.
      out.append(s.substr(start, i - start));
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximal_subpart(s, i);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so the branches below see encodable values only.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits, then two groups of six.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view skip_leading_unicode_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = seq_len(s, i, &cp);
    // An ill-formed byte ends the skipping and stays in the text.
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_unicode_space(std::string_view s) {
  s = skip_leading_unicode_space(s);
  // Walk forward and remember where the last non-space character ends, so
  // that trailing multi-byte spaces need no backward decoding.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = seq_len(s, i, &cp);
    // An ill-formed byte counts as a non-space character of one byte, so trimming never drops it.
    if (n == 0) {
      n = 1;
      end = i + 1;
    } else if (!is_unicode_space(cp)) {
      end = i + n;
    }
    i += n;
  }
  return s.substr(0, end);
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Stepping by whole sequences means the cut never splits a character; an n beyond the text
  // returns all of it.
  for (std::size_t count = 0; count < n && i < s.size(); ++count) decode_utf8_lossy(s, i);
  return s.substr(0, i);
}

}  // namespace qdx
