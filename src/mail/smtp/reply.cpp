/*
 * Reads server replies line by line, draws the EHLO offers out of a finished reply, checks
 * envelope addresses and encodes message text for DATA. ReplyParser collects lines until one has
 * no hyphen after its code; take() then hands over the reply and readies the parser for the next.
 * DataEncoder carries two flags from one feed to the next, so a message may be cut anywhere, even
 * inside a CRLF, and finish must follow the last piece.
 */
#include "mail/smtp/reply.h"

#include <utility>

#include "base/ascii.h"

namespace qdx::mail::smtp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 5321 4.2: the first digit 2 to 5, the second 0 to 5, the third any.
int reply_code(std::string_view line) {
  if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return -1;
  if (line[0] < '2' || line[0] > '5' || line[1] > '5') return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string Reply::text() const {
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += ' ';
    out += l;
  }
  return out;
}

ReplyParser::Step ReplyParser::fail(std::string why) {
  bad_ = true;
  problem_ = std::move(why);
  return Step::bad;
}

ReplyParser::Step ReplyParser::feed(std::string_view line) {
  if (bad_) return Step::bad;
  int code = reply_code(line);
  if (code < 0) return fail("reply line without a reply code");
  // The first line sets the code and the later ones must repeat it: "250-a" followed by "354 b"
  // fails here.
  if (!reply_.lines.empty() && code != reply_.code) return fail("reply lines with different codes");
  bool last;
  if (line.size() == 3) {
    last = true;  // "250" alone: RFC 5321 allows the text to be left out
  } else if (line[3] == '-') {
    last = false;
  } else if (line[3] == ' ') {
    last = true;
  } else {
    return fail("reply code not followed by a space or a hyphen");
  }
  bytes_ += line.size();
  // Checked before the line is stored, so with the default caps the 201st line fails. The byte
  // count includes the code and its separator.
  if (reply_.lines.size() >= caps_.max_lines || bytes_ > caps_.max_bytes) return fail("reply too long");
  reply_.code = code;
  reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view{});
  return last ? Step::done : Step::more;
}

// Emptying the reply lets the next one set its own code; leftover lines would be compared with it.
// bad_ is not reset, so a parser that failed stays unusable.
Reply ReplyParser::take() {
  Reply out = std::move(reply_);
  reply_ = Reply{};
  bytes_ = 0;
  return out;
}

// Stops at the first complete or bad reply, so `used` can be less than the number of lines. If the
// lines run out first, reply and problem both stay empty.
ParsedReply parse_reply(const std::vector<std::string>& lines, ReplyCaps caps) {
  ParsedReply out;
  ReplyParser parser(caps);
  for (const std::string& line : lines) {
    ++out.used;
    switch (parser.feed(line)) {
      case ReplyParser::Step::more:
        continue;
      case ReplyParser::Step::done:
        out.reply = parser.take();
        return out;
      case ReplyParser::Step::bad:
        out.problem = parser.problem();
        return out;
    }
  }
  return out;
}

bool Extensions::offers_auth(std::string_view mechanism) const {
  for (const std::string& m : auth)
    if (iequals_ascii(m, mechanism)) return true;
  return false;
}

Extensions parse_ehlo(const Reply& reply) {
  Extensions ext;
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    std::string_view line = trim(reply.lines[i]);
    // Old servers (and some still) write "AUTH=LOGIN PLAIN", from drafts
    // before RFC 2554.
    std::string_view keyword = line.substr(0, line.find_first_of(" \t="));
    // Skips the separator too: "AUTH=LOGIN PLAIN" gives the keyword "AUTH" and the rest "LOGIN
    // PLAIN".
    std::string_view rest = keyword.size() < line.size() ? line.substr(keyword.size() + 1) : std::string_view{};
    std::string key = to_ascii_upper(keyword);
    if (key == "STARTTLS") {
      ext.starttls = true;
    } else if (key == "8BITMIME") {
      ext.eightbitmime = true;
    } else if (key == "SMTPUTF8") {
      ext.smtputf8 = true;
    } else if (key == "PIPELINING") {
      ext.pipelining = true;
    } else if (key == "SIZE") {
      std::uint64_t n = 0;
      bool digits = false;
      for (char c : trim(rest)) {
        // The bound keeps n * 10 + 9 within 64 bits. A stray character or too large a number
        // clears `digits`, so "SIZE 12x" ends as 0, like "SIZE" alone.
        if (!is_digit(c) || n > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        n = n * 10 + std::uint64_t(c - '0');
        digits = true;
      }
      ext.size = digits ? n : 0;
    } else if (key == "AUTH") {
      for (std::string_view w : words(rest)) {
        std::string m = to_ascii_upper(w);
        bool known = false;
        // A server may send both an "AUTH" and an "AUTH=" line; their mechanisms are merged, each
        // kept once at its first place.
        for (const std::string& have : ext.auth) known = known || have == m;
        if (!known) ext.auth.push_back(std::move(m));
      }
    }
  }
  return ext;
}

bool safe_envelope_address(std::string_view address) {
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  std::size_t i = 0;
  if (!address.empty() && address.front() == '"') {
    // A quoted local part ends at its closing quote whatever it holds.
    for (i = 1; i < address.size() && address[i] != '"'; ++i) {
      // Steps over the escaped character, so the inner quote in "a\"b"@x does not end the local
      // part. A backslash as the last character is refused.
      if (address[i] == '\\' && ++i == address.size()) return false;
      if (control(static_cast<unsigned char>(address[i]))) return false;
    }
    if (i == address.size()) return false;
    ++i;
  }
  for (; i < address.size(); ++i) {
    auto c = static_cast<unsigned char>(address[i]);
    if (control(c) || c == '<' || c == '>') return false;
  }
  return true;
}

void DataEncoder::feed(std::string_view chunk, std::string& out) {
  out.reserve(out.size() + chunk.size() + chunk.size() / 64 + 8);
  std::size_t i = 0;
  const std::size_t n = chunk.size();
  while (i < n) {
    char c = chunk[i];
    // A CR is held back until the next character shows whether it belongs to a CRLF, even if that
    // comes in the next chunk: "a\r" then "\nb" gives one line end, "a\r\rb" gives two.
    if (pending_cr_) {
      pending_cr_ = false;
      out += "\r\n";
      at_line_start_ = true;
      if (c == '\n') {  // CRLF: the pair is one line end
        ++i;
        continue;
      }
    }
    if (c == '\r') {
      pending_cr_ = true;
      ++i;
      continue;
    }
    if (c == '\n') {
      out += "\r\n";
      at_line_start_ = true;
      ++i;
      continue;
    }
    // Goes by the flag, not by the chunk's start: a dot that opens a chunk in the middle of a line
    // stays single.
    if (at_line_start_ && c == '.') out += '.';
    at_line_start_ = false;
    // The rest of the line in one piece: most of a message is plain runs.
    std::size_t end = i;
    while (end < n && chunk[end] != '\r' && chunk[end] != '\n') ++end;
    out.append(chunk.data() + i, end - i);
    i = end;
  }
}

void DataEncoder::finish(std::string& out) {
  if (pending_cr_) {
    pending_cr_ = false;
    out += "\r\n";
    at_line_start_ = true;
  }
  // An empty message is still at a line start and gives only "." CRLF, while "a" gets a CRLF
  // before the dot.
  if (!at_line_start_) out += "\r\n";
  out += ".\r\n";
  at_line_start_ = true;
}

std::string encode_data(std::string_view message) {
  std::string out;
  DataEncoder enc;
  enc.feed(message, out);
  enc.finish(out);
  return out;
}

std::string normalize_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // Takes the LF of a CRLF along, or the pair would become two line ends.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qdx::mail::smtp
