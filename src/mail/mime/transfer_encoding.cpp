#include "mail/mime/transfer_encoding.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/ascii.h"
#include "base/base64.h"

namespace qdx::mail::mime {
namespace {

constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
  t['='] = 64;
  return t;
}();

std::uint32_t value_of(char c) { return static_cast<std::uint32_t>(kBase64Values[static_cast<unsigned char>(c)]); }

// Canonical text (is_canonical_base64): every strict decoder reads it
// alike, so this one reads it at memory speed.
std::string decode_canonical(std::string_view s) {
  std::size_t pad = s.empty() ? 0 : (s.back() == '=') + (s[s.size() - 2] == '=');
  std::string out(s.size() / 4 * 3 - pad, '\0');
  char* o = out.data();
  std::size_t full = (s.size() - (pad ? 4 : 0)) / 4;
  const char* p = s.data();
  for (std::size_t g = 0; g < full; ++g, p += 4, o += 3) {
    std::uint32_t v = value_of(p[0]) << 18 | value_of(p[1]) << 12 | value_of(p[2]) << 6 | value_of(p[3]);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  if (pad) {
    std::uint32_t v = value_of(p[0]) << 18 | value_of(p[1]) << 12 | (pad == 1 ? value_of(p[2]) << 6 : 0);
    o[0] = static_cast<char>(v >> 16);
    if (pad == 1) o[1] = static_cast<char>(v >> 8);
  }
  return out;
}

// A character's bits at their place in a group, or kOutside for anything
// but the 64 letters ("=" included): one OR of four lookups decodes a group
// and tells whether it was clean.
constexpr std::uint32_t kOutside = 1u << 31;
template <int Shift>
constexpr std::array<std::uint32_t, 256> kAt = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    int v = kBase64Values[c];
    t[c] = v >= 0 && v < 64 ? static_cast<std::uint32_t>(v) << Shift : kOutside;
  }
  return t;
}();

// Text as encoders write it: groups of the alphabet in lines, "=" only in
// the last whole group. Its whole groups are canonical, so this reads them
// straight from the text, skipping the line ends, and gives what the
// lenient decoder would. Anything else (another byte, "=" elsewhere, stray
// bits) gives nothing and is left to the lenient decoder.
std::optional<std::string> decode_clean_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  auto done = [&] {
    out.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
    return std::optional<std::string>(std::move(out));
  };
  for (;;) {
    for (; end - p >= 4; p += 4, o += 3) {
      std::uint32_t v = kAt<18>[p[0]] | kAt<12>[p[1]] | kAt<6>[p[2]] | kAt<0>[p[3]];
      if (v & kOutside) break;
      o[0] = static_cast<unsigned char>(v >> 16);
      o[1] = static_cast<unsigned char>(v >> 8);
      o[2] = static_cast<unsigned char>(v);
    }
    // A group across a line end, the padded group, or the end of the text.
    // Seven characters at most from this group on: an eighth would close
    // another whole group after the one with "=", which is not canonical.
    unsigned char q[7];
    std::size_t n = 0;
    bool padded = false;
    while (p < end && (padded || n < 4)) {
      unsigned char c = *p++;
      if (c == '\r' || c == '\n') continue;
      int v = kBase64Values[c];
      if (v < 0) return std::nullopt;
      if (n == sizeof q) return std::nullopt;
      padded |= v == 64;
      q[n++] = c;
    }
    if (n < 4) return done();  // a partial last group is dropped
    std::uint32_t v = kAt<18>[q[0]] | kAt<12>[q[1]];
    if (!padded) {
      v |= kAt<6>[q[2]] | kAt<0>[q[3]];
      o[0] = static_cast<unsigned char>(v >> 16);
      o[1] = static_cast<unsigned char>(v >> 8);
      o[2] = static_cast<unsigned char>(v);
      o += 3;
      continue;
    }
    if (v & kOutside || q[3] != '=') return std::nullopt;
    if (q[2] == '=') {
      if (v & 0xFFFF) return std::nullopt;
      *o++ = static_cast<unsigned char>(v >> 16);
    } else {
      v |= kAt<6>[q[2]];
      if (v & (kOutside | 0xFF)) return std::nullopt;
      *o++ = static_cast<unsigned char>(v >> 16);
      *o++ = static_cast<unsigned char>(v >> 8);
    }
    return done();
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line end (LF or CR LF) at i, or 0.
std::size_t line_end_at(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '\n') return 1;
  if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n') return 2;
  return 0;
}

std::string decode_qp(std::string_view in, bool encoded_word) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char c = in[i];
    if (encoded_word && c == '_') {
      out.push_back(' ');
      ++i;
    } else if (is_blank(c) && !encoded_word) {
      std::size_t j = i;
      while (j < in.size() && is_blank(in[j])) ++j;
      // Trailing blanks were added in transport (RFC 2045, 6.7 rule 3).
      if (j != in.size() && line_end_at(in, j) == 0) out.append(in.substr(i, j - i));
      i = j;
    } else if (c == '=') {
      std::size_t j = i + 1;
      while (j < in.size() && is_blank(in[j])) ++j;
      if (std::size_t eol = line_end_at(in, j)) {
        i = j + eol;  // soft line break
      } else if (i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 && hex_digit_value(in[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2])));
        i += 3;
      } else {
        out.push_back('=');
        ++i;
      }
    } else {
      // A run of plain characters is copied in one go.
      std::size_t j = i + 1;
      while (j < in.size() && in[j] != '=' && !is_blank(in[j]) && !(encoded_word && in[j] == '_')) ++j;
      out.append(in.data() + i, j - i);
      i = j;
    }
  }
  return out;
}

}  // namespace

int base64_char_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

bool is_canonical_base64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  if (s.substr(0, s.size() - pad).find('=') != std::string_view::npos) return false;
  if (pad == 2) return (base64_char_value(s[s.size() - 3]) & 0x0F) == 0;
  if (pad == 1) return (base64_char_value(s[s.size() - 2]) & 0x03) == 0;
  return true;
}

std::string decode_base64_lenient(std::string_view text) {
  if (auto clean = decode_clean_base64(text)) return std::move(*clean);
  std::string kept;
  kept.reserve(text.size());
  // Runs of kept characters (a line, mostly) are copied in one go.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && base64_char_value(text[j]) >= 0) ++j;
    kept.append(text.data() + i, j - i);
    i = j + 1;
  }
  std::string_view whole = std::string_view(kept).substr(0, kept.size() / 4 * 4);
  if (is_canonical_base64(whole)) return decode_canonical(whole);
  if (auto bytes = base64_decode(whole, Base64Padding::Required)) return std::move(*bytes);
  std::string bare;
  bare.reserve(kept.size());
  for (char c : kept)
    if (c != '=') bare.push_back(c);
  if (auto bytes = base64_decode(bare, Base64Padding::Optional)) return std::move(*bytes);
  // Padding followed by more: what came before it is the encoder's whole
  // output, and the rest a line a list server or a sloppy sender added.
  std::string_view head = std::string_view(kept).substr(0, kept.find('='));
  if (auto bytes = base64_decode(head, Base64Padding::Optional)) return std::move(*bytes);
  return {};
}

std::string decode_quoted_printable(std::string_view bytes) { return decode_qp(bytes, false); }

std::string decode_q_encoding(std::string_view text) { return decode_qp(text, true); }

std::string transfer_encoding_name(std::string_view encoding) { return to_ascii_lower(encoding); }

std::string decode_part_body(std::string_view bytes, std::string_view encoding_name) {
  if (iequals_ascii(encoding_name, "quoted-printable")) return decode_quoted_printable(bytes);
  if (iequals_ascii(encoding_name, "base64")) return decode_base64_lenient(bytes);
  return std::string(bytes);
}

}  // namespace qdx::mail::mime
