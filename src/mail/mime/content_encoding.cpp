#include "mail/mime/content_encoding.h"

#include <algorithm>
#include <cstdint>

namespace qdx::mail {

namespace {

constexpr std::size_t kSevenBitLine = 75;  // bytes between line feeds
constexpr std::size_t kSmtpLine = 998;     // RFC 5322 line limit without CRLF
constexpr std::size_t kEncodedLine = 76;   // RFC 2045 for base64 and QP

std::size_t longest_line(std::string_view s) {
  std::size_t longest = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\n') {
      longest = std::max(longest, i - start);
      start = i + 1;
    }
  }
  return longest;
}

bool has_byte_at_or_above_0x80(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

// A CR not followed by LF, or (when `lf_too`) an LF not preceded by CR.
bool has_bare_line_end(std::string_view s, bool lf_too) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return true;
    if (lf_too && s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return true;
  }
  return false;
}

bool mostly_binary(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c >= 0x7F) ++count;
  return count > s.size() / 3;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

const char kHex[] = "0123456789ABCDEF";
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string_view transfer_encoding_word(TransferEncoding e) {
  switch (e) {
    case TransferEncoding::seven_bit: return "7bit";
    case TransferEncoding::quoted_printable: return "quoted-printable";
    case TransferEncoding::base64: return "base64";
  }
  return "base64";
}

TransferEncoding choose_text_encoding(std::string_view text) {
  bool ascii = !has_byte_at_or_above_0x80(text);
  // A bare CR survives the CRLF repair and a NUL is not 7bit data
  // (RFC 5322 section 2.3): both need an encoding.
  if (ascii && longest_line(text) <= kSevenBitLine && !has_nul(text) && !has_bare_line_end(text, false))
    return TransferEncoding::seven_bit;
  return mostly_binary(text) ? TransferEncoding::base64 : TransferEncoding::quoted_printable;
}

TransferEncoding choose_attachment_encoding(std::string_view bytes) {
  bool ascii = !has_byte_at_or_above_0x80(bytes);
  bool line_ends_broken = has_bare_line_end(bytes, true);
  std::size_t longest = longest_line(bytes);
  if (ascii && longest <= kSevenBitLine && !has_nul(bytes) && !line_ends_broken) return TransferEncoding::seven_bit;
  // Bytes that SMTP or a line-based decoder would not hand back unchanged.
  if (!ascii || has_nul(bytes) || line_ends_broken || longest > kSmtpLine) return TransferEncoding::base64;
  return mostly_binary(bytes) ? TransferEncoding::base64 : TransferEncoding::quoted_printable;
}

std::string crlf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string encode_base64_lines(std::string_view bytes) {
  constexpr std::size_t kGroupsPerLine = kEncodedLine / 4;
  std::size_t groups = (bytes.size() + 2) / 3;
  std::string out;
  out.reserve(groups * 4 + (groups / kGroupsPerLine + 1) * 2);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t in_line = 0;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= std::uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
    if (++in_line == kGroupsPerLine) {
      out += "\r\n";
      in_line = 0;
    }
  }
  if (in_line != 0) out += "\r\n";
  return out;
}

std::string encode_quoted_printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  std::size_t column = 0;
  char token[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      out += "\r\n";
      column = 0;
      ++i;
      continue;
    }
    bool line_end = i + 1 == bytes.size() || (bytes[i + 1] == '\r' && i + 2 < bytes.size() && bytes[i + 2] == '\n');
    std::size_t len;
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end)) {
      token[0] = char(c);
      len = 1;
    } else {
      token[0] = '=';
      token[1] = kHex[c >> 4];
      token[2] = kHex[c & 15];
      len = 3;
    }
    // Room for the soft break's "=" unless this token ends the line.
    std::size_t limit = line_end ? kEncodedLine : kEncodedLine - 1;
    if (column + len > limit) {
      out += "=\r\n";
      column = 0;
    }
    out.append(token, len);
    column += len;
  }
  return out;
}

std::string encode_content(std::string_view bytes, TransferEncoding e) {
  switch (e) {
    case TransferEncoding::seven_bit: return std::string(bytes);
    case TransferEncoding::quoted_printable: return encode_quoted_printable(bytes);
    case TransferEncoding::base64: return encode_base64_lines(bytes);
  }
  return encode_base64_lines(bytes);
}

}  // namespace qdx::mail
