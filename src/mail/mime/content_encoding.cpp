#include "mail/mime/content_encoding.h"

#include <algorithm>
#include <cstdint>

namespace qdx::mail {

namespace {

constexpr std::size_t kSevenBitLine = 75;  // bytes between line feeds
constexpr std::size_t kSmtpLine = 998;     // RFC 5322 line limit without CRLF
constexpr std::size_t kEncodedLine = 76;   // RFC 2045 for base64 and QP

// What the choice needs, in one pass.
struct Profile {
  // Bytes between line feeds once every lone LF has its CR: a text goes
  // out so, and an attachment with a lone LF is base64 whatever its lines.
  std::size_t longest_line = 0;
  std::size_t binary = 0;        // controls but TAB, and 0x7F and above
  bool high = false;             // a byte of 0x80 or above
  bool nul = false;
  bool bare_cr = false;  // a CR not followed by LF
  bool bare_lf = false;  // an LF not preceded by CR
};

// `stop_at_high`: an attachment with a byte of 0x80 or above is base64
// whatever else it holds, so the rest need not be read.
Profile profile(std::string_view s, bool stop_at_high) {
  Profile p;
  std::size_t start = 0;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) continue;
    if (c == '\t') continue;
    ++p.binary;
    if (c >= 0x80) {
      p.high = true;
      if (stop_at_high) return p;
    } else if (c == '\n') {
      bool lone = i == 0 || s[i - 1] != '\r';
      p.longest_line = std::max(p.longest_line, i - start + (lone ? 1 : 0));
      start = i + 1;
      if (lone) p.bare_lf = true;
    } else if (c == '\r') {
      if (i + 1 == n || s[i + 1] != '\n') p.bare_cr = true;
    } else if (c == 0) {
      p.nul = true;
    }
  }
  p.longest_line = std::max(p.longest_line, n - start);
  return p;
}

bool mostly_binary(const Profile& p, std::size_t size) { return p.binary > size / 3; }

const char kHex[] = "0123456789ABCDEF";
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
  Profile p = profile(text, false);
  // A bare CR survives the CRLF repair and a NUL is not 7bit data
  // (RFC 5322 section 2.3): both need an encoding.
  if (!p.high && p.longest_line <= kSevenBitLine && !p.nul && !p.bare_cr) return TransferEncoding::seven_bit;
  return mostly_binary(p, text.size()) ? TransferEncoding::base64 : TransferEncoding::quoted_printable;
}

TransferEncoding choose_attachment_encoding(std::string_view bytes) {
  Profile p = profile(bytes, true);
  bool line_ends_broken = p.bare_cr || p.bare_lf;
  if (!p.high && p.longest_line <= kSevenBitLine && !p.nul && !line_ends_broken) return TransferEncoding::seven_bit;
  // Bytes that SMTP or a line-based decoder would not hand back unchanged.
  if (p.high || p.nul || line_ends_broken || p.longest_line > kSmtpLine) return TransferEncoding::base64;
  return mostly_binary(p, bytes.size()) ? TransferEncoding::base64 : TransferEncoding::quoted_printable;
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
  std::size_t lines = (groups + kGroupsPerLine - 1) / kGroupsPerLine;
  std::string out(groups * 4 + lines * 2, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t full = n / 3 * 3;
  std::size_t in_line = 0;
  for (std::size_t i = 0; i < full; i += 3) {
    std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8 | p[i + 2];
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = kBase64Alphabet[(v >> 6) & 63];
    o[3] = kBase64Alphabet[v & 63];
    o += 4;
    if (++in_line == kGroupsPerLine) {
      o[0] = '\r';
      o[1] = '\n';
      o += 2;
      in_line = 0;
    }
  }
  if (full < n) {
    std::uint32_t v = std::uint32_t(p[full]) << 16;
    if (full + 1 < n) v |= std::uint32_t(p[full + 1]) << 8;
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = full + 1 < n ? kBase64Alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
    ++in_line;
  }
  if (in_line != 0) {
    o[0] = '\r';
    o[1] = '\n';
  }
  return out;
}

std::string encode_quoted_printable(std::string_view bytes) {
  // At most "=XX" per byte plus a soft break per 25 of those.
  std::string out(bytes.size() * 3 + (bytes.size() / 24 + 1) * 3, '\0');
  char* o = out.data();
  const std::size_t size = bytes.size();
  std::size_t column = 0;
  for (std::size_t i = 0; i < size; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r' && i + 1 < size && bytes[i + 1] == '\n') {
      o[0] = '\r';
      o[1] = '\n';
      o += 2;
      column = 0;
      ++i;
      continue;
    }
    bool line_end = i + 1 == size || (bytes[i + 1] == '\r' && i + 2 < size && bytes[i + 2] == '\n');
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end);
    std::size_t len = literal ? 1 : 3;
    // Room for the soft break's "=" unless this token ends the line.
    std::size_t limit = line_end ? kEncodedLine : kEncodedLine - 1;
    if (column + len > limit) {
      o[0] = '=';
      o[1] = '\r';
      o[2] = '\n';
      o += 3;
      column = 0;
    }
    if (literal) {
      *o++ = char(c);
    } else {
      o[0] = '=';
      o[1] = kHex[c >> 4];
      o[2] = kHex[c & 15];
      o += 3;
    }
    column += len;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  // The worst case was reserved; a whole message is held at once, so
  // give the rest back.
  if (out.capacity() > out.size() + out.size() / 4) out.shrink_to_fit();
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
