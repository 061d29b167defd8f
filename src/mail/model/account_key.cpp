/*
 * Lower-cases text by Unicode rules and derives from it the key and the short id of an account.
 * unicode_lowercase answers pure ASCII on a fast path; other text is decoded into a vector of
 * Char, because the sigma rule has to look at neighbours on both sides. account_key joins the
 * lower-cased user and IMAP host with the port, and short_account_id hashes that key, so a change
 * to the lower-casing changes both names of an account.
 */
#include "mail/model/account_key.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <glib.h>
#include <openssl/evp.h>

namespace qdx::mail {

namespace {

struct Char {
  // The code point, or the raw byte value when valid is false; check valid first, since a stray
  // byte 0xAA is not the letter U+00AA.
  gunichar cp;
  bool valid;  // false: a byte kept as it is (not UTF-8, or NUL, which GLib refuses)
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    // GLib returns -1 for a malformed sequence and -2 for one cut off by the end. Either way just
    // one byte is consumed, so decoding picks up again at the next one: after a lone 0xC3, a
    // following "A" is still read as a letter.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out.push_back({static_cast<unsigned char>(*p), false});
      ++p;
      continue;
    }
    out.push_back({c, true});
    p = g_utf8_next_char(p);
  }
  return out;
}

bool in(gunichar c, gunichar lo, gunichar hi) { return c >= lo && c <= hi; }

// Other_Lowercase and Other_Uppercase: cased characters outside Ll and Lu.
bool other_cased(gunichar c) {
  return c == 0xAA || c == 0xBA || in(c, 0x2B0, 0x2B8) || in(c, 0x2C0, 0x2C1) ||
         in(c, 0x2E0, 0x2E4) || c == 0x345 || c == 0x37A || c == 0x10FC || in(c, 0x1D2C, 0x1D6A) ||
         c == 0x1D78 || in(c, 0x1D9B, 0x1DBF) || c == 0x2071 || c == 0x207F ||
         in(c, 0x2090, 0x209C) || in(c, 0x2160, 0x217F) || in(c, 0x24B6, 0x24E9) ||
         in(c, 0x2C7C, 0x2C7D) || in(c, 0xA69C, 0xA69D) || c == 0xA770 || in(c, 0xA7F2, 0xA7F4) ||
         in(c, 0xA7F8, 0xA7F9) || in(c, 0xAB5C, 0xAB5F) || c == 0xAB69 || c == 0x10780 ||
         in(c, 0x10783, 0x10785) || in(c, 0x10787, 0x107B0) || in(c, 0x107B2, 0x107BA) ||
         in(c, 0x1E030, 0x1E06D) || in(c, 0x1F130, 0x1F149) || in(c, 0x1F150, 0x1F169) ||
         in(c, 0x1F170, 0x1F189);
}

// The general category settles ordinary letters; other_cased adds the rest, such as U+24B6, which
// is a symbol by category.
bool is_cased(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
      return true;
    default:
      return other_cased(c);
  }
}

bool is_case_ignorable(gunichar c) {
  switch (c) {
    // Word_Break MidLetter, MidNumLet and Single_Quote.
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// The Final_Sigma context: a cased letter before (case-ignorable ones
// skipped) and none after.
bool final_sigma(const std::vector<Char>& cs, std::size_t i) {
  // For the last letter of "ΟΔΟΣ" the backward scan meets a cased Ο and the forward scan finds
  // nothing, so the sigma is final. A "Σ" standing alone has no letter before it and is not.
  std::size_t j = i;
  bool before = false;
  while (j > 0) {
    const Char& c = cs[--j];
    // Ignorable is tested before cased because a character can be both: U+02B0 is a modifier
    // letter and also in other_cased, and must be skipped. An invalid byte is neither, so it ends
    // the scan like a space would.
    if (c.valid && is_case_ignorable(c.cp)) continue;
    before = c.valid && is_cased(c.cp);
    break;
  }
  if (!before) return false;
  for (j = i + 1; j < cs.size(); ++j) {
    const Char& c = cs[j];
    if (c.valid && is_case_ignorable(c.cp)) continue;
    return !(c.valid && is_cased(c.cp));
  }
  return true;
}

void append_utf8(std::string& out, gunichar c) {
  // g_unichar_to_utf8 may need up to six bytes and writes no terminating NUL, so the returned
  // length decides how much is appended.
  char buf[6];
  out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
}

// g_unichar_tolower maps only letters; these number and symbol forms have
// lower-case mappings too.
gunichar simple_lower(gunichar c) {
  // Both ranges lie at a fixed distance from their small forms: U+2163 becomes U+2173, and U+24B6
  // becomes U+24D0.
  if (in(c, 0x2160, 0x216F)) return c + 0x10;  // Roman numerals
  if (in(c, 0x24B6, 0x24CF)) return c + 26;    // circled Latin letters
  return g_unichar_tolower(c);
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  // Every account key is looked up on every route: plain ASCII, the usual
  // case, needs neither the decoding nor the context rules.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  const std::vector<Char> cs = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const Char& c = cs[i];
    // Must come first: a stray byte 0xC4 would otherwise pass for U+00C4 and be written back as a
    // different, two-byte sequence.
    if (!c.valid) {
      out += static_cast<char>(c.cp);
    } else if (c.cp < 0x80) {
      out += static_cast<char>(c.cp >= 'A' && c.cp <= 'Z' ? c.cp - 'A' + 'a' : c.cp);
    } else if (c.cp == 0x130) {
      // The one unconditional lower-case mapping to more than one character.
      out += 'i';
      append_utf8(out, 0x307);
    } else if (c.cp == 0x3A3) {
      append_utf8(out, final_sigma(cs, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(c.cp));
    }
  }
  return out;
}

std::string account_key(const Account& account) {
  std::string key = unicode_lowercase(account.user);
  // The NUL keeps the parts apart; without it user "ab" with host "c" and user "a" with host "bc"
  // would give one key. Password, SMTP and POP3 settings stay out, so accounts differing only
  // there share a key.
  key += '\0';
  key += unicode_lowercase(account.imap.host);
  key += '\0';
  key += std::to_string(account.imap.port);
  return key;
}

std::string short_account_id(const Account& account) {
  const std::string key = account_key(account);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length is passed explicitly because the key contains NULs; read as a C string it would end
  // after the user.
  EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(16);
  for (int i = 0; i < 8; ++i) {
    // High half first, so byte 0x3F gives "3f" and eight bytes give the sixteen digits.
    id += hex[md[i] >> 4];
    id += hex[md[i] & 0x0F];
  }
  return id;
}

}  // namespace qdx::mail
