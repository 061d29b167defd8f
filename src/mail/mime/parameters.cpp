/*
 * Turns one raw parameter of a body structure into readable text. decode_parameter_value first
 * gathers the RFC 2231 pieces of the name, and these win over a plain parameter of the same name.
 * The joined pieces are percent-decoded and converted when at least one of their names ends in
 * "*"; otherwise they are only made valid UTF-8. A plain value goes through the encoded-word
 * decoder when it holds "=?".
 */
#include "mail/mime/parameters.h"

#include "base/ascii.h"
#include "base/percent.h"
#include "base/unicode_text.h"
#include "mail/mime/charset.h"
#include "mail/mime/transfer_encoding.h"

namespace qdx::mail::mime {
namespace {

bool is_rfc2231_name(std::string_view param, std::string_view name) {
  // The size test comes first so that param[name.size()] is in range. The plain "filename" is
  // refused here, as no "*" follows the name.
  if (param.size() <= name.size() || !istarts_with_ascii(param, name) || param[name.size()] != '*') return false;
  std::size_t i = name.size() + 1;
  while (i < param.size() && param[i] >= '0' && param[i] <= '9') ++i;
  while (i < param.size() && param[i] == '*') ++i;
  return i == param.size();
}

bool is_unicode_space_only(std::string_view s) { return trim_unicode_space(s).empty(); }

// RFC 2047 words inside a value; the text between two words is dropped
// when it is only white space (RFC 2047, 6.2).
std::string decode_encoded_words(std::string_view value) {
  std::string out;
  // Not reset once set: each turn of the loop either returns or decodes a word, so from the second
  // turn on the gap follows a word.
  bool after_word = false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = value.find("=?", pos);
    if (start == std::string_view::npos) {
      out.append(value.substr(pos));
      return out;
    }
    std::string_view gap = value.substr(pos, start - pos);
    if (!(after_word && is_unicode_space_only(gap))) out.append(gap);
    std::string_view rest = value.substr(start + 2);
    std::size_t q1 = rest.find('?');
    // Without a first "?" q2 takes npos from q1; q1 + 1 would wrap to 0 and search from the
    // beginning.
    std::size_t q2 = q1 == std::string_view::npos ? q1 : rest.find('?', q1 + 1);
    if (q2 == std::string_view::npos) {
      // An unfinished word is kept as written, together with all that follows it.
      out.append(value.substr(start));
      return out;
    }
    std::string_view charset = rest.substr(0, q1);
    std::string_view encoding = rest.substr(q1 + 1, q2 - q1 - 1);
    std::string_view remainder = rest.substr(q2 + 1);
    std::size_t stop = remainder.find("?=");
    if (stop == std::string_view::npos) {
      out.append(value.substr(start));
      return out;
    }
    std::string_view text = remainder.substr(0, stop);
    std::string bytes = encoding == "B" || encoding == "b" ? decode_base64_lenient(text) : decode_q_encoding(text);
    // RFC 2231 lets a word name its language: "utf-8*de".
    out.append(decode_charset(bytes, charset.substr(0, charset.find('*'))));
    after_word = true;
    // remainder is a view into value, so the pointer difference is its offset there; stop + 2 more
    // bytes lead just past the "?=".
    pos = static_cast<std::size_t>(remainder.data() - value.data()) + stop + 2;
  }
}

}  // namespace

imap::BodyParams collect_rfc2231_parts(const imap::BodyParams& params, std::string_view name) {
  imap::BodyParams parts;
  for (const auto& p : params)
    if (is_rfc2231_name(p.first, name)) parts.push_back(p);
  return parts;
}

std::vector<std::string_view> split_rfc2231_value(std::string_view value) {
  std::vector<std::string_view> pieces;
  // Two quotes at most are split off, so a later one stays in the value: "utf-8'en'it's" gives
  // "utf-8", "en" and "it's".
  for (int n = 0; n < 2; ++n) {
    std::size_t q = value.find('\'');
    if (q == std::string_view::npos) break;
    pieces.push_back(value.substr(0, q));
    value.remove_prefix(q + 1);
  }
  pieces.push_back(value);
  return pieces;
}

std::optional<std::string> decode_parameter_value(const std::optional<imap::BodyParams>& params,
                                                  std::string_view name) {
  if (!params) return std::nullopt;
  imap::BodyParams parts = collect_rfc2231_parts(*params, name);
  if (!parts.empty()) {
    std::string joined;
    bool extended = false;
    for (const auto& [n, v] : parts) {
      joined += v;
      extended = extended || n.back() == '*';
    }
    if (!extended) return utf8_lossy(joined);
    auto pieces = split_rfc2231_value(joined);
    bool has_charset = pieces.size() == 3;
    std::string_view charset = has_charset ? pieces[0] : std::string_view();
    // Without both quotes the whole joined text is the value, read as utf-8: "a%20b" gives "a b".
    std::string bytes = percent_decode_bytes(has_charset ? pieces[2] : std::string_view(joined));
    return decode_charset(bytes, charset.empty() ? std::string_view("utf-8") : charset);
  }
  for (const auto& [n, v] : *params) {
    if (!iequals_ascii(n, name)) continue;
    // Text outside encoded words is meant to be ASCII; whatever 8-bit bytes
    // a sender put there raw must still come out as UTF-8.
    if (v.find("=?") == std::string::npos) return utf8_lossy(v);
    return utf8_lossy(decode_encoded_words(v));
  }
  return std::nullopt;
}

}  // namespace qdx::mail::mime
