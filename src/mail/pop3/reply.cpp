/*
 * Parses single POP3 lines, already cut from the stream, into values, and does no input or output
 * itself. Status lines yield success or a response code, the lines of multi-line answers pass
 * through unstuffing and a byte budget, and the CAPA, LIST and UIDL parsers then take the
 * unstuffed text. Invalid UTF-8 is replaced before words are split, and a line that does not fit
 * its form gives an empty result instead of an error, leaving the decision to the caller.
 */
#include "mail/pop3/reply.h"

#include <cstdint>
#include <limits>

#include "base/ascii.h"
#include "base/unicode_text.h"

namespace qdx::mail::pop3 {
namespace {

bool code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/';
}

// Decimal digits with an optional leading "+", at most `max`.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. For 32 bits and v = 429496729, the digit 5
    // passes and gives 4294967295, while for 6 the bound falls to 429496728 and the number is
    // refused.
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

// The next word of valid UTF-8 text from `pos` on, words split at runs of
// Unicode white space; empty at the end.
std::string_view next_word(std::string_view text, std::size_t& pos) {
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    // Decoding moves `pos` past the character, so its start is kept to end the word before the
    // space. `pos` is then behind that space, ready for the next call.
    const std::size_t here = pos;
    const char32_t cp = decode_utf8_lossy(text, pos);
    if (is_unicode_space(cp)) {
      if (start != std::string_view::npos) return text.substr(start, here - start);
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// The line as UTF-8 text: itself when valid (the usual case, no copy),
// else its lossy form in `storage`.
std::string_view as_text(std::string_view line, std::string& storage) {
  // The result views either `line` or `storage`, so both must outlive it.
  if (is_valid_utf8(line)) return line;
  storage = utf8_lossy(line);
  return storage;
}

}  // namespace

std::optional<Pop3Status> parse_pop3_status(std::string_view line) {
  if (line.size() < 3) return std::nullopt;
  // Only the prefix counts; text after "+OK" is not looked at.
  if (line.substr(0, 3) == "+OK") return Pop3Status{true, {}};
  if (line.size() == 3 || line.substr(0, 4) != "-ERR") return std::nullopt;
  Pop3Status status;
  const std::string rest = utf8_lossy(line.substr(4));
  std::string_view text = skip_leading_unicode_space(rest);
  if (text.empty() || text.front() != '[') return status;
  text.remove_prefix(1);
  // "-ERR [in-use] busy" gives the candidate "in-use" and the code "IN-USE". Without a "]" the
  // rest of the line is the candidate, and a character such as a space then leaves the code empty.
  const std::string_view candidate = text.substr(0, text.find(']'));
  if (candidate.empty()) return status;
  for (char c : candidate)
    if (!code_char(c)) return status;
  status.code = to_ascii_upper(candidate);
  return status;
}

std::optional<std::string_view> pop3_unstuff(std::string_view line) {
  // The lone "." has to be tested before a dot is removed: ".." is a text line holding ".", not
  // the end.
  if (line == ".") return std::nullopt;
  if (line.size() > 1 && line.front() == '.') line.remove_prefix(1);
  return line;
}

Pop3AnswerBudget::Step Pop3AnswerBudget::take(std::string_view line, std::string_view& text) {
  auto unstuffed = pop3_unstuff(line);
  if (!unstuffed) return Step::end;
  const std::uint64_t cost = static_cast<std::uint64_t>(unstuffed->size()) + 2;
  // `count_` never exceeds `limit_`, so the subtraction cannot wrap. With a limit of 10, "hello"
  // costs 7, and "abc" with a cost of 5 no longer fits the remaining 3. The end line costs
  // nothing.
  if (cost > limit_ - count_) return Step::too_large;
  count_ += cost;
  text = *unstuffed;
  return Step::line;
}

std::size_t Pop3AnswerBudget::next_line_bound() const {
  constexpr std::uint64_t slack = 8;
  const std::uint64_t remaining = limit_ - count_;
  // Clamped for platforms where size_t is narrower than 64 bits.
  return remaining > SIZE_MAX - slack ? SIZE_MAX : static_cast<std::size_t>(remaining + slack);
}

void add_pop3_capability(Pop3Capabilities& caps, std::string_view line) {
  std::string text = utf8_lossy(line);
  // Upper-casing lets callers look up "STLS" or "PLAIN" whatever case the server used: "sasl plain
  // login" becomes SASL with PLAIN and LOGIN.
  for (char& c : text) c = ascii_upper(c);
  std::size_t pos = 0;
  const std::string_view keyword = next_word(text, pos);
  if (keyword.empty()) return;
  std::vector<std::string> args;
  for (std::string_view w = next_word(text, pos); !w.empty(); w = next_word(text, pos)) args.emplace_back(w);
  caps.insert_or_assign(std::string(keyword), std::move(args));
}

std::optional<Pop3ListEntry> parse_pop3_list_line(std::string_view line) {
  std::string storage;
  const std::string_view text = as_text(line, storage);
  std::size_t pos = 0;
  const std::string_view first = next_word(text, pos);
  const std::string_view second = next_word(text, pos);
  if (second.empty()) return std::nullopt;
  auto number = parse_number<std::uint32_t>(first);
  auto size = parse_number<std::uint64_t>(second);
  if (!number || !size) return std::nullopt;
  return Pop3ListEntry{*number, *size};
}

std::optional<Pop3UidlLine> parse_pop3_uidl_line(std::string_view line) {
  std::string storage;
  const std::string_view trimmed = trim_unicode_space(as_text(line, storage));
  // Splits at the first space only. In "1  abc" the second space stays in the identifier, and the
  // character check below refuses the line.
  const std::size_t space = trimmed.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto number = parse_number<std::uint32_t>(trimmed.substr(0, space));
  const std::string_view id = trimmed.substr(space + 1);
  if (!number || id.empty() || id.size() > 70) return std::nullopt;
  for (char c : id)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
  return Pop3UidlLine{*number, std::string(id)};
}

std::string pop3_join_lines(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  // Counts a line end for the last line too, so the reservation is two bytes more than needed.
  for (const std::string& l : lines) total += l.size() + 2;
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

}  // namespace qdx::mail::pop3
