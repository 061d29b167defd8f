/*
 * Turns the first bytes of a text part into one short line. preview_text undoes the transfer
 * encoding, then the charset; for HTML it removes the markup and resolves the entities after that,
 * so that an escaped "&lt;b&gt;" stays visible as text and is not taken for a tag. It then drops
 * quoted lines and everything from the signature on, joins what is left and cuts it to the limit.
 */
#include "mail/mime/preview.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "mail/mime/charset.h"
#include "mail/mime/html_entities.h"
#include "mail/mime/transfer_encoding.h"

namespace qdx::mail::mime {
namespace {

// Longest name looked for between "&" and ";". It bounds the search, so text full of bare "&" is
// not scanned to its end each time.
constexpr std::size_t kMaxEntityName = 32;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "#228", "#xE4": the character, or 0 when the reference is not one.
char32_t numeric_reference(std::string_view name) {
  name.remove_prefix(1);  // "#"
  int base = 10;
  if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  // Eight digits keep the value within 32 bits, as eight hex digits reach 0xFFFFFFFF at most.
  // Leading zeros count too, so "#000000228" is refused.
  if (name.empty() || name.size() > 8) return 0;
  std::uint32_t value = 0;
  for (char c : name) {
    int d = base == 16 ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return 0;
    value = value * base + std::uint32_t(d);
  }
  // Zero, surrogates and values above 0x10FFFF are no characters; the 0 makes decode_entities keep
  // the reference as written.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return value;
}

// The text with runs of white space as single blanks, none at the ends.
std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // White space is only noted here and written as one blank before the next other character, so no
  // blank can come first or last.
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp = decode_utf8_lossy(s, i);
    if (is_unicode_space(cp)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  static constexpr std::array<std::string_view, 3> kSkipped = {"style", "script", "head"};
  // Lower-casing ASCII letters keeps every byte in its place, so offsets found in lower hold for
  // html too.
  std::string lower = to_ascii_lower(html);
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] != '<') {
      out.push_back(html[i++]);
      continue;
    }
    std::size_t next = std::string_view::npos;
    bool element = false;
    for (std::string_view name : kSkipped) {
      std::size_t after = i + 1 + name.size();
      if (after > lower.size() || lower.compare(i + 1, name.size(), name) != 0) continue;
      // The name has to end here: "<header>" begins with "head" but is an ordinary tag, and its
      // content must stay.
      if (after < lower.size() && is_name_char(lower[after])) continue;
      std::string close = "</" + std::string(name) + ">";
      std::size_t at = lower.find(close, i);
      next = at == std::string::npos ? html.size() : at + close.size();
      element = true;
      break;
    }
    if (!element) {
      std::size_t gt = html.find('>', i);
      next = gt == std::string_view::npos ? html.size() : gt + 1;
    }
    // The blank keeps the words on both sides apart: "a<br>b" gives "a b".
    out.push_back(' ');
    i = next;
  }
  return out;
}

std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, amp - pos));
    // The window has room for the longest name and its ";": after 32 characters the ";" is at
    // index 32, the last one searched.
    std::size_t semi = text.substr(amp + 1, kMaxEntityName + 1).find(';');
    if (semi != std::string_view::npos && semi > 0) {
      std::string_view name = text.substr(amp + 1, semi);
      std::optional<std::string> decoded;
      if (name[0] == '#') {
        if (char32_t cp = numeric_reference(name)) {
          decoded.emplace();
          append_utf8(*decoded, cp);
        }
      } else {
        decoded = decode_html_entity(name);
        if (!decoded) decoded = decode_html_entity(to_ascii_lower(name));
      }
      if (decoded) {
        out += *decoded;
        // Going on after the ";" keeps decoded text from being decoded again: "&amp;lt;" gives
        // "&lt;".
        pos = amp + 1 + semi + 1;
        continue;
      }
    }
    out.push_back('&');
    // Just the "&" is passed, so a reference close behind it is still found: "&a&amp;" gives
    // "&a&".
    pos = amp + 1;
  }
}

std::string preview_text(std::string_view octets, const TextPartRef& part) {
  std::string text = decode_charset(decode_part_body(octets, part.encoding), part.charset);
  if (part.is_html) text = decode_entities(html_to_text(text));

  std::string joined;
  std::string_view rest = text;
  for (bool more = true; more;) {
    std::size_t lf = rest.find('\n');
    more = lf != std::string_view::npos;
    std::string_view line = trim_unicode_space(rest.substr(0, lf));
    if (more) rest.remove_prefix(lf + 1);
    if (line.empty() || line.front() == '>') continue;  // quoted at any depth
    if (line == "--") break;                            // the signature separator "-- "
    if (!joined.empty()) joined.push_back(' ');
    joined.append(line);
  }

  // Runs of white space inside a line are still there; they are collapsed before the cut so that
  // the limit counts only characters that are shown.
  std::string words = collapse_space(joined);
  // A character cut off by the fetch limit.
  std::string_view view = words;
  while (view.ends_with(kReplacementUtf8)) view.remove_suffix(kReplacementUtf8.size());
  view = trim_unicode_space(view);
  // The cut may fall right after a blank; the preview never ends in one.
  return std::string(trim_unicode_space(first_code_points(view, kPreviewMaxChars)));
}

}  // namespace qdx::mail::mime
