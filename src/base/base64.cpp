/*
 * Turns bytes into base64 text and back, three bytes to four digits of six bits each. Encoding
 * goes group by group; decoding shifts digits through a bit accumulator, then checks what is left
 * over and the padding.
 */
#include "base/base64.h"

#include <cstdint>

namespace qdx {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digit_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // One or two bytes remain, filled up with zero bits: "Ma" gives the digits 19, 22 and 4, so
  // "TWE=".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Padding padding) {
  bool padded = padding == Base64Padding::Required;
  if (!padded) {
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // Padding that is present must complete a group of four: "TWE=" passes, "TWE==" does not.
    if (pad > 0 && text.size() % 4 != 0) return std::nullopt;
    text.remove_suffix(pad);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  // Older bits run out at the top; only the lowest acc_bits are still unread.
  std::uint32_t acc = 0;
  unsigned acc_bits = 0;
  std::size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    int d = digit_value(text[pos]);
    if (d < 0) break;
    acc = acc << 6 | static_cast<std::uint32_t>(d);
    acc_bits += 6;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      out += static_cast<char>((acc >> acc_bits) & 0xFF);
    }
  }
  // A lone last digit, or bits left over that an encoder sets to zero.
  if (acc_bits > 4 || (acc & ((1u << acc_bits) - 1)) != 0) return std::nullopt;
  if (padded) {
    // Two digits leave 4 bits and need two "=", three leave 2 bits and need one.
    for (unsigned need = acc_bits / 2; need > 0; --need, ++pos)
      if (pos >= text.size() || text[pos] != '=') return std::nullopt;
  }
  // Also catches the character that ended the digit loop early.
  if (pos != text.size()) return std::nullopt;
  return out;
}

}  // namespace qdx
