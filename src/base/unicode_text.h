// UTF-8: checked decoding, encoding, and the Unicode white-space rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qdx {

bool is_valid_utf8(std::string_view s);
// The code point of the well-formed sequence at s[i] (advancing i past it),
// or nothing (i unchanged) for a byte that starts none: overlong forms,
// surrogates and values past U+10FFFF are not UTF-8.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i);
// As decode_utf8, with U+FFFD for an ill-formed sequence; its maximal
// valid prefix (at least one byte) is skipped.
char32_t decode_utf8_lossy(std::string_view s, std::size_t& i);
// The text with every ill-formed sequence replaced by U+FFFD as above.
std::string utf8_lossy(std::string_view s);
// Calls f(code point) for each code point; false at the first ill-formed
// byte (f has seen the ones before it).
template <class F>
bool for_each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    auto cp = decode_utf8(s, i);
    if (!cp) return false;
    f(*cp);
  }
  return true;
}
// Appends the UTF-8 form; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);
// White space as Unicode defines it (White_Space property).
bool is_unicode_space(char32_t c);
// The same, on valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);
std::string_view skip_leading_unicode_space(std::string_view s);
// The first n code points; an ill-formed sequence counts as one, as
// decode_utf8_lossy reads it.
std::string_view first_code_points(std::string_view s, std::size_t n);

}  // namespace qdx
