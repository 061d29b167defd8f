#include "mail/mime/header_writer.h"

#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/unicode_text.h"

namespace qdx::mail {

namespace {

constexpr std::size_t kFoldAt = 78;
// An encoded word is at most 75 characters (RFC 2047 section 2): 12 for
// "=?utf-8?b?" and "?=", 60 of base64 for 45 bytes.
constexpr std::size_t kWordBytes = 45;
// A word longer than this could not stay under the 998-byte line limit
// with its field name in front of it.
constexpr std::size_t kLongestPlainWord = 900;

bool needs_encoding(std::string_view word) {
  return !printable_ascii(word) || word.find("=?") != std::string_view::npos || word.size() > kLongestPlainWord;
}

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool is_atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

std::string encode_words(std::string_view text) {
  std::string valid = utf8_lossy(text);
  std::string out;
  std::size_t i = 0;
  do {
    // The longest piece of whole characters that fits; among those that
    // fit, the longest of a multiple of three bytes, so that no word but
    // the last has base64 padding: some readers join the payloads of
    // neighbouring words before decoding and lose what follows a "=".
    std::size_t end = i, even = i;
    while (end < valid.size()) {
      std::size_t n = utf8_sequence_length(static_cast<unsigned char>(valid[end]));
      if (end + n - i > kWordBytes) break;
      end += n;
      if ((end - i) % 3 == 0) even = end;
    }
    if (!out.empty()) out += ' ';
    if (end < valid.size() && even == i) {
      // No such piece here (three-byte characters behind one of another
      // length never add up to a multiple of three): that one character
      // goes in a "q" word of its own, which readers do not join to the
      // "b" words around it.
      end = i + utf8_sequence_length(static_cast<unsigned char>(valid[i]));
      out += "=?utf-8?q?";
      for (std::size_t k = i; k < end; ++k) {
        auto c = static_cast<unsigned char>(valid[k]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += plain ? std::string(1, char(c)) : fmt::format("={:02X}", c);
      }
      out += "?=";
      i = end;
      continue;
    }
    if (end < valid.size()) end = even;
    out += "=?utf-8?b?";
    out += base64_encode(std::string_view(valid).substr(i, end - i));
    out += "?=";
    i = end;
  } while (i < valid.size());
  return out;
}

std::string encode_unstructured(std::string_view value) {
  if (printable_ascii(value) && value.find("=?") == std::string_view::npos) {
    bool short_words = true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i)
      if (i == value.size() || value[i] == ' ') {
        short_words = short_words && i - start <= kLongestPlainWord;
        start = i + 1;
      }
    if (short_words) return std::string(value);
  }
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i)
    if (i == value.size() || value[i] == ' ') {
      words.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  std::string out;
  for (std::size_t i = 0; i < words.size();) {
    if (i > 0) out += ' ';
    if (!needs_encoding(words[i])) {
      out += words[i++];
      continue;
    }
    // The run goes on over empty words (repeated blanks) up to the last
    // word that needs encoding: white space between two encoded words is
    // dropped by decoders, so blanks inside the run must be encoded.
    std::size_t last = i;
    for (std::size_t j = i + 1; j < words.size() && (words[j].empty() || needs_encoding(words[j])); ++j)
      if (!words[j].empty()) last = j;
    std::size_t from = static_cast<std::size_t>(words[i].data() - value.data());
    std::size_t to = static_cast<std::size_t>(words[last].data() - value.data()) + words[last].size();
    out += encode_words(value.substr(from, to - from));
    i = last + 1;
  }
  return out;
}

std::string encode_phrase(std::string_view name) {
  if (!printable_ascii(name) || name.find("=?") != std::string_view::npos) return encode_words(name);
  bool atoms = !name.empty() && name.front() != ' ' && name.back() != ' ' && name.find("  ") == std::string_view::npos;
  for (char c : name) atoms = atoms && (c == ' ' || is_atext(c));
  std::string out;
  if (atoms) {
    out = name;
  } else {
    out = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // A phrase is never folded inside (see fold_tokens): one too long for a
  // line, escapes counted, goes as encoded words, which may stand on lines
  // of their own.
  if (out.size() > kLongestPlainWord) return encode_words(name);
  return out;
}

std::string fold_value(std::string_view name, std::string_view value, bool structured) {
  // Pieces start at a blank that is followed by a non-blank, so that no
  // continuation line holds only white space.
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (structured && c == '\\' && quoted) {
      ++i;
      continue;
    }
    if (structured && c == '"') quoted = !quoted;
    if (c == ' ' && !quoted && i > 0 && i + 1 < value.size() && value[i + 1] != ' ' && i > start) {
      pieces.push_back(value.substr(start, i - start));
      start = i;
    }
  }
  pieces.push_back(value.substr(start));
  std::string out;
  out.reserve(value.size() + pieces.size() * 2);
  std::size_t column = name.size() + 2;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0 && column + pieces[k].size() > kFoldAt) {
      out += "\r\n";
      column = 0;
    }
    out += pieces[k];
    column += pieces[k].size();
  }
  return out;
}

std::string fold_tokens(std::string_view name, const std::vector<std::string>& tokens) {
  std::string out;
  std::size_t column = name.size() + 2;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (k > 0) {
      if (column + 1 + tokens[k].size() > kFoldAt) {
        out += "\r\n";
        column = 0;
      }
      out += ' ';
      ++column;
    }
    out += tokens[k];
    column += tokens[k].size();
  }
  return out;
}

std::string format_mail_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace qdx::mail
