/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7, where printable ASCII stands for
 * itself and the rest is UTF-16BE in base64 between "&" and "-". Encoding collects the other
 * characters as 16-bit units in a run, which close_run writes out before the next printable
 * character and at the end of the name. Decoding copies the text between segments and hands each
 * segment to decode_segment; one that does not decode is kept as it stands, so decoding has no
 * failure result.
 */
#include "mail/utf7.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qdx::mail {
namespace {

// A character's position is its value, and alphabet_value has to agree with this order. "," stands
// where plain base64 has "/".
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// One code point from UTF-8 at `i`; a byte that starts no valid sequence
// gives U+FFFD and is skipped alone.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0, min = 0;
  // min is the smallest value that needs this length. It later rejects overlong forms: C0 80 would
  // give 0 where at least 0x80 is required.
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Writes the pending units as one segment and empties the run; an empty run writes nothing, so it
// can be called before each printable character. U+00E4 is the bytes 00 E4: two full groups of six
// bits give A and O, the four bits left are filled up with zeros to Q, and the output is "&AOQ-".
void close_run(std::string& out, std::vector<std::uint16_t>& run) {
  if (run.empty()) return;
  out += '&';
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint16_t unit : run) {
    for (int shift : {8, 0}) {
      // Old bits fall out at the top of acc, which does no harm: at most 12 low bits are still
      // unwritten here.
      acc = (acc << 8) | ((unit >> shift) & 0xFF);
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kAlphabet[(acc >> bits) & 0x3F];
      }
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  out += '-';
  run.clear();
}

// The text of one "&...-" segment (without the delimiters), or nullopt when
// it is no UTF-16BE base64.
std::optional<std::string> decode_segment(std::string_view b64) {
  // Four characters carry three bytes; a single one left over holds 6 bits, too few for a byte.
  if (b64.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    int v = alphabet_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Three characters give two bytes, one whole unit; two characters give a single byte and fail
  // here.
  if (bytes.empty() || bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < bytes.size(); k += 2) {
    char32_t unit = static_cast<char32_t>((bytes[k] << 8) | bytes[k + 1]);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (k + 3 >= bytes.size()) return std::nullopt;
      char32_t low = static_cast<char32_t>((bytes[k + 2] << 8) | bytes[k + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      k += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::string encode_mailbox_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::vector<std::uint16_t> run;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = next_code_point(name, i);
    if (c >= 0x20 && c <= 0x7E) {
      close_run(out, run);
      // A bare "&" would open a segment when decoded, so it is written as an empty one.
      if (c == '&') out += "&-";
      else out += static_cast<char>(c);
    } else if (c > 0xFFFF) {
      char32_t v = c - 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      run.push_back(static_cast<std::uint16_t>(c));
    }
  }
  close_run(out, run);
  return out;
}

std::string decode_mailbox_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t amp = name.find('&', i);
    if (amp == std::string_view::npos) {
      out += name.substr(i);
      break;
    }
    out += name.substr(i, amp - i);
    std::size_t dash = name.find('-', amp + 1);
    // An "&" that is not closed starts no segment; the rest is copied unchanged.
    if (dash == std::string_view::npos) {
      out += name.substr(amp);
      break;
    }
    std::string_view segment = name.substr(amp + 1, dash - amp - 1);
    if (segment.empty()) {
      out += '&';
    } else if (auto text = decode_segment(segment)) {
      out += *text;
    } else {
      out += name.substr(amp, dash - amp + 1);
    }
    i = dash + 1;
  }
  return out;
}

}  // namespace qdx::mail
