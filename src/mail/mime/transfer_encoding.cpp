#include "mail/mime/transfer_encoding.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "mail/mime/hex_digit.h"

namespace qdx::mail::mime {
namespace {

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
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
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string decode_base64_lenient(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (is_base64_char(c)) kept.push_back(c);
  std::string_view whole = std::string_view(kept).substr(0, kept.size() / 4 * 4);
  if (auto bytes = base64_decode(whole, Base64Padding::Required)) return std::move(*bytes);
  std::string bare;
  bare.reserve(kept.size());
  for (char c : kept)
    if (c != '=') bare.push_back(c);
  if (auto bytes = base64_decode(bare, Base64Padding::Optional)) return std::move(*bytes);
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
