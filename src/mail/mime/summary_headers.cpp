/*
 * Reads raw header text into a subject, message id, date and addresses, and separately into a
 * conversation key and a map of chosen headers. parse_summary_headers splits the block into fields
 * once and hands each wanted value to its own parser, while conversation_id and
 * collect_bulk_headers unfold the text themselves and can be called alone. Both date parsers fill
 * a DateParts, which to_epoch checks and turns into seconds since 1970; format_utc_millis writes
 * such seconds as text. A value that cannot be read leaves its own result empty and does not stop
 * the others.
 */
#include "mail/mime/summary_headers.h"

#include <array>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/calendar.h"
#include "base/unicode_text.h"
#include "mail/mime/addresses.h"
#include "mail/mime/charset.h"
#include "mail/mime/headers.h"
#include "mail/mime/message_ids.h"
#include "mail/mime/transfer_encoding.h"

namespace qdx::mail::mime {

// All in lower case, because collect_bulk_headers lower-cases a field's name and then compares
// exactly; a name with a capital here would match nothing.
const std::vector<std::string_view> kBulkHeaderNames{
    "list-unsubscribe", "list-unsubscribe-post", "list-id",     "precedence",
    "auto-submitted",   "feedback-id",           "return-path", "x-csa-complaints",
    "x-mailer",         "authentication-results", "reply-to",   "x-spam-flag",
    "x-spam-status",    "x-spam",                "x-spam-score", "x-ms-exchange-organization-scl",
    "x-forefront-antispam-report", "x-microsoft-antispam"};

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }



// 1 to 12 for the English month name or its first three letters, any case.
int month_number(std::string_view word) {
  static constexpr std::array<std::string_view, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  // 0 stands for no month: parse_mail_date tests for it, parse_internal_date leaves it to
  // to_epoch, which refuses it. Later letters are not compared, so "Sept" gives 9 as "Sep" does.
  if (word.size() < 3) return 0;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (iequals_ascii(word.substr(0, 3), names[i])) return static_cast<int>(i) + 1;
  return 0;
}

// Compares three letters as month_number does, so "Tues" and "Thurs" pass. Whether the day fits
// the date is not checked.
bool is_day_name(std::string_view word) {
  static constexpr std::array<std::string_view, 7> names{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  if (word.size() < 3) return false;
  for (auto n : names)
    if (iequals_ascii(word.substr(0, 3), n)) return true;
  return false;
}

// Local date and time as the text gives them. The parsers may store a day 31 of February or an
// hour 99 here; to_epoch refuses them.
struct DateParts {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int zone_minutes = 0;  // east of UTC
};

std::optional<std::int64_t> to_epoch(const DateParts& p) {
  // The month is tested first, so days_in_month is called only with 1 to 12. The limit depends on
  // the year: 29 February passes in 2024 and fails in 2023.
  if (p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > static_cast<int>(days_in_month(p.year, static_cast<unsigned>(p.month))))
    return std::nullopt;
  // 60 is a leap second.
  if (p.hour > 23 || p.minute > 59 || p.second > 60) return std::nullopt;
  std::int64_t days = days_from_civil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
  // Time east of UTC is ahead of it, so the zone is subtracted: 02:00 at +0200 is 7200 - 120 * 60
  // = 0 seconds into the UTC day. A leap second gives the same number as the next midnight, 86400
  // seconds into its day.
  return days * 86400 + p.hour * 3600 + p.minute * 60 + p.second - std::int64_t{p.zone_minutes} * 60;
}

// A left-to-right reader over a date text; comments count as white space.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  // The other public methods call this first, so callers need not care about blanks or folded
  // lines between two elements. The outer loop goes round again after a comment, since more white
  // space or another comment may follow. A comment left open runs to the end of the text.
  void skip_cfws() {
    for (;;) {
      while (i_ < s_.size() && (is_wsp(s_[i_]) || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
      if (i_ >= s_.size() || s_[i_] != '(') return;
      // Comments nest: in "(a(b)c)" the depth goes 1, 2, 1, 0, and only the bracket that brings it
      // to 0 ends the comment.
      int depth = 0;
      for (; i_ < s_.size(); ++i_) {
        if (s_[i_] == '\\') {
          // A backslash quotes the next byte; one at the very end quotes
          // nothing, and the loop's own step then leaves the text.
          if (i_ + 1 < s_.size()) ++i_;
        } else if (s_[i_] == '(') {
          ++depth;
        } else if (s_[i_] == ')' && --depth == 0) {
          ++i_;
          break;
        }
      }
    }
  }
  bool eat(char c) {
    skip_cfws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Gives '\0' at the end of the text, which is neither a letter nor a sign, so parse_mail_date
  // needs no separate test for the end.
  char peek() {
    skip_cfws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // Empty when no letter comes next; month_number, is_day_name and zone_name_offset all refuse an
  // empty word, so a missing element fails there.
  std::string_view word() {
    skip_cfws();
    std::size_t start = i_;
    while (i_ < s_.size() && is_alpha(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // min to max digits; the digit count through `count`.
  std::optional<int> number(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    skip_cfws();
    std::size_t start = i_;
    int v = 0;
    while (i_ < s_.size() && is_digit(s_[i_]) && i_ - start < max) v = v * 10 + (s_[i_++] - '0');
    std::size_t n = i_ - start;
    // A longer run of digits fails as a whole and is not split: with max 2, "123" gives nothing,
    // not 12. The digits are used up even then, so a caller has to give up after a failure.
    if (n < min || (i_ < s_.size() && is_digit(s_[i_]))) return std::nullopt;
    if (count) *count = n;
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The offset in minutes east of UTC, so "EST" gives -300. An unknown name gives nothing, and
// parse_mail_date then refuses the whole date.
std::optional<int> zone_name_offset(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, int>, 11> names{{{"UT", 0},
                                                                           {"GMT", 0},
                                                                           {"UTC", 0},
                                                                           {"EST", -5},
                                                                           {"EDT", -4},
                                                                           {"CST", -6},
                                                                           {"CDT", -5},
                                                                           {"MST", -7},
                                                                           {"MDT", -6},
                                                                           {"PST", -8},
                                                                           {"PDT", -7}}};
  for (auto [n, h] : names)
    if (iequals_ascii(name, n)) return h * 60;
  // RFC 5322 4.3: military zones carry no usable information.
  if (name.size() == 1 && name[0] != 'j' && name[0] != 'J') return 0;
  return std::nullopt;
}

// ---- encoded words ----

struct EncodedWord {
  std::string_view charset;  // without an RFC 2231 language
  // Still in the word's own charset; decode_header_text converts it when the whole run of words is
  // collected.
  std::string bytes;
  std::size_t end = 0;  // just after "?="
};

// "*" is let through, so that a language as in "utf-8*de" is read along with the charset and cut
// off later.
bool is_charset_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '?' && c != '=' && c != '(' && c != ')' && c != '"';
}

// The word starting at `start` ("=?"), or nothing when it is not one.
std::optional<EncodedWord> read_encoded_word(std::string_view s, std::size_t start) {
  std::size_t i = start + 2;
  std::size_t cs = i;
  while (i < s.size() && is_charset_char(s[i])) ++i;
  // An empty charset is refused. The range test comes before s[i] and s[i + 2] are read, where the
  // "?" on both sides of the one encoding letter must stand.
  if (i == cs || i + 2 >= s.size() || s[i] != '?' || s[i + 2] != '?') return std::nullopt;
  std::string_view charset = s.substr(cs, i - cs);
  char enc = ascii_lower(s[i + 1]);
  if (enc != 'b' && enc != 'q') return std::nullopt;
  std::size_t text_start = i + 3;
  // The search starts after the third "?", which may itself be followed by "=": in
  // "=?utf-8?Q?=41?=" the text is "=41", not empty.
  std::size_t stop = s.find("?=", text_start);
  if (stop == std::string_view::npos) return std::nullopt;
  std::string_view text = s.substr(text_start, stop - text_start);
  // Encoded text holds no white space (RFC 2047, 5); a "?=" further on
  // belongs to something else.
  for (char c : text)
    if (is_wsp(c) || c == '\r' || c == '\n') return std::nullopt;
  EncodedWord w;
  w.charset = charset.substr(0, charset.find('*'));
  w.bytes = enc == 'b' ? decode_base64_lenient(text) : decode_q_encoding(text);
  w.end = stop + 2;
  return w;
}

bool is_white_only(std::string_view s) {
  for (char c : s)
    if (!is_wsp(c) && c != '\r' && c != '\n') return false;
  return true;
}

// ---- header fields ----

struct Field {
  // A view into the text given to split_fields, which must outlive the fields.
  std::string_view name;
  std::string value;  // unfolded: line ends removed, the folding white space kept
};

// The fields of a header block up to its first empty line.
std::vector<Field> split_fields(std::string_view text) {
  std::vector<Field> fields;
  bool in_field = false;  // the previous line started a field we keep
  for (;;) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (is_wsp(line.front())) {
      // The continuation of a line that was not kept is dropped with it; otherwise it would be
      // added to the field before.
      if (in_field) fields.back().value.append(line);
    } else {
      std::size_t colon = line.find(':');
      std::string_view name = colon == std::string_view::npos ? std::string_view() : trim_ascii_space(line.substr(0, colon));
      // A name with a blank inside is no field name, so an mbox line such as "From a@b Mon Jan 1
      // 10:00:00" is passed over although it has colons.
      in_field = !name.empty() && name.find_first_of(" \t") == std::string_view::npos;
      // in_field is true only when a colon was found, so colon + 1 is at most the length of the
      // line.
      if (in_field) fields.push_back({name, std::string(line.substr(colon + 1))});
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return fields;
}

// The parsed Message-ID is a list of identifiers (bracketed ones, else the
// words of the value); the last one counts, brought to exactly one pair of
// brackets.
std::optional<std::string> message_id_of(std::string_view value) {
  std::vector<std::string> ids = extract_message_ids(value);
  std::string_view id;
  if (!ids.empty()) {
    // id is a view into the last string of ids, which is why ids is declared outside this branch.
    id = ids.back();
  } else {
    std::string_view rest = trim_ascii_space(value);
    // Walks on to the last word. rest is trimmed before each turn, so it starts with a word, sp is
    // not 0 and every turn makes progress.
    while (!rest.empty()) {
      std::size_t sp = rest.find_first_of(" \t");
      id = rest.substr(0, sp);
      if (sp == std::string_view::npos) break;
      rest = trim_ascii_space(rest.substr(sp));
    }
  }
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  if (id.empty()) return std::nullopt;
  // With the brackets at both ends stripped first, the words "a@b" and "<<a@b" both give "<a@b>".
  return fmt::format("<{}>", id);
}

}  // namespace

std::string decode_header_text(std::string_view value) {
  std::string out;
  // Neighbouring words of one charset are joined as bytes and converted together, because some
  // senders split a character between two words: "=?utf-8?Q?=C3?= =?utf-8?Q?=A4?=" gives one "ä",
  // where separate conversion would see two broken sequences.
  std::string run_bytes;
  std::string_view run_charset;
  bool in_run = false;
  // Converts the run collected so far. It has to be called before other text is added to out, or
  // the run would end up behind text that follows it.
  auto flush = [&] {
    if (!in_run) return;
    out += decode_charset(run_bytes, run_charset);
    run_bytes.clear();
    in_run = false;
  };
  std::size_t pos = 0;
  for (;;) {
    // A "=?" that starts no complete word is stepped over and stays part of the gap, so it is
    // shown as written.
    std::size_t start = value.find("=?", pos);
    std::optional<EncodedWord> word;
    while (start != std::string_view::npos && !(word = read_encoded_word(value, start)))
      start = value.find("=?", start + 1);
    if (!word) {
      flush();
      out += utf8_lossy(value.substr(pos));
      return out;
    }
    std::string_view gap = value.substr(pos, start - pos);
    // RFC 2047, 6.2: white space between two encoded words is not shown.
    if (!(in_run && is_white_only(gap))) {
      flush();
      out += utf8_lossy(gap);
    }
    // Bytes in two charsets cannot be converted together, so a change of charset ends the run. The
    // comparison ignores case: "UTF-8" continues "utf-8".
    if (in_run && !iequals_ascii(run_charset, word->charset)) flush();
    run_charset = word->charset;
    run_bytes += word->bytes;
    in_run = true;
    pos = word->end;
  }
}

// Reads day, month, year, time and zone in this order; the day name, its comma, the seconds and
// the zone may be missing. "Thu, 1 Jan 1970 02:00 +0200" gives 0. Text after the zone is not
// looked at, and without a zone the time counts as UTC.
std::optional<std::int64_t> parse_mail_date(std::string_view value) {
  DateScanner sc(value);
  DateParts p;
  if (is_alpha(sc.peek())) {
    if (!is_day_name(sc.word())) return std::nullopt;
    sc.eat(',');
  }
  auto day = sc.number(1, 2);
  if (!day) return std::nullopt;
  // The result is ignored, so "1-Jan-1970" reads the same as "1 Jan 1970".
  sc.eat('-');
  p.month = month_number(sc.word());
  if (!p.month) return std::nullopt;
  sc.eat('-');
  // The number of digits picks the century, not the value alone: "50" becomes 1950, "103" becomes
  // 2003, and "0050" stays the year 50.
  std::size_t year_digits = 0;
  auto year = sc.number(2, 4, &year_digits);
  if (!year) return std::nullopt;
  p.year = *year;
  // RFC 5322 4.3: two-digit years from 50 are of the 1900s, others of the
  // 2000s; three-digit years count from 1900.
  if (year_digits == 2) p.year += *year < 50 ? 2000 : 1900;
  else if (year_digits == 3) p.year += 1900;
  p.day = *day;
  auto hour = sc.number(1, 2);
  if (!hour || !sc.eat(':')) return std::nullopt;
  auto minute = sc.number(2, 2);
  if (!minute) return std::nullopt;
  p.hour = *hour;
  p.minute = *minute;
  if (sc.eat(':')) {
    auto second = sc.number(2, 2);
    if (!second) return std::nullopt;
    p.second = *second;
  }
  char c = sc.peek();
  if (c == '+' || c == '-') {
    sc.eat(c);
    auto zone = sc.number(4, 4);
    if (!zone || *zone % 100 > 59) return std::nullopt;
    // The four digits are hours and minutes, not one number: "-0530" is read as 530, split into 5
    // * 60 + 30 = 330, and gives -330.
    p.zone_minutes = (*zone / 100 * 60 + *zone % 100) * (c == '-' ? -1 : 1);
  } else if (is_alpha(c)) {
    auto offset = zone_name_offset(sc.word());
    if (!offset) return std::nullopt;
    p.zone_minutes = *offset;
  }
  return to_epoch(p);
}

// Stricter than parse_mail_date: it reads "1-Jan-1970 02:00:00 +0200" with each separator in its
// place, seconds and a numeric zone required, and nothing but white space after the zone.
std::optional<std::int64_t> parse_internal_date(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // digits and lit both cut what they match from the front of s, so their calls must follow the
  // order of the text. digits takes nothing unless all n characters are digits.
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (s.size() < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  };
  auto lit = [&](char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  };
  DateParts p;
  // The second character decides, so "1-Jan" and "01-Jan" both read; the size test keeps s[1] in
  // range.
  auto day = s.size() > 1 && is_digit(s[1]) ? digits(2) : digits(1);
  if (!day || !lit('-') || s.size() < 3) return std::nullopt;
  p.day = *day;
  std::string_view mon = s.substr(0, 3);
  if (!is_alpha(mon[0]) || !is_alpha(mon[1]) || !is_alpha(mon[2])) return std::nullopt;
  p.month = month_number(mon);
  s.remove_prefix(3);
  auto year = lit('-') ? digits(4) : std::nullopt;
  if (!year || !lit(' ')) return std::nullopt;
  p.year = *year;
  auto hour = digits(2);
  // A failed step leaves its value empty and keeps the later ones from reading on, so the single
  // test of second below covers hour and minute as well.
  auto minute = hour && lit(':') ? digits(2) : std::nullopt;
  auto second = minute && lit(':') ? digits(2) : std::nullopt;
  if (!second || !lit(' ') || s.empty() || (s.front() != '+' && s.front() != '-')) return std::nullopt;
  int sign = s.front() == '-' ? -1 : 1;
  s.remove_prefix(1);
  auto zone = digits(4);
  if (!zone || *zone % 100 > 59 || !trim_ascii_space(s).empty()) return std::nullopt;
  p.hour = *hour;
  p.minute = *minute;
  p.second = *second;
  p.zone_minutes = sign * (*zone / 100 * 60 + *zone % 100);
  return to_epoch(p);
}

std::string format_utc_millis(std::int64_t seconds) {
  // Division rounds toward zero, but the day has to be rounded down. For -1 this gives (-1 -
  // 86399) / 86400 = -1 and a rest of 86399, so the text is "1969-12-31T23:59:59.000Z".
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  std::int64_t rest = seconds - days * 86400;
  CivilDate c = civil_from_days(days);
  // Another year would not fit the four digits of the format, so the start of 1970 is given for
  // it.
  if (c.year < 0 || c.year > 9999) return "1970-01-01T00:00:00.000Z";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", c.year, c.month, c.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

SummaryHeaders parse_summary_headers(std::string_view header_text) {
  const Field *subject = nullptr, *message_id = nullptr, *date = nullptr, *from = nullptr, *to = nullptr,
              *cc = nullptr;
  std::vector<Field> fields = split_fields(header_text);
  // A repeated field replaces the pointer, so the last one counts. The pointers lead into fields,
  // which must not grow or shrink from here on.
  for (const Field& f : fields) {
    if (iequals_ascii(f.name, "subject")) subject = &f;
    else if (iequals_ascii(f.name, "message-id")) message_id = &f;
    else if (iequals_ascii(f.name, "date")) date = &f;
    else if (iequals_ascii(f.name, "from")) from = &f;
    else if (iequals_ascii(f.name, "to")) to = &f;
    else if (iequals_ascii(f.name, "cc")) cc = &f;
  }
  SummaryHeaders h;
  if (subject) {
    std::string decoded = decode_header_text(subject->value);
    std::string_view trimmed = trim_unicode_space(decoded);
    // A subject of white space alone counts as missing. trimmed is a view into the local decoded,
    // hence the copy.
    if (!trimmed.empty()) h.subject = std::string(trimmed);
  }
  if (message_id) h.message_id = message_id_of(message_id->value);
  if (date) h.date = parse_mail_date(date->value);
  if (from) {
    auto list = parse_address_header(from->value);
    // Only the first address of the field is kept, and an empty list leaves h.from unset.
    if (!list.empty()) h.from = std::move(list.front());
  }
  if (to) h.to = parse_address_header(to->value);
  if (cc) h.cc = parse_address_header(cc->value);
  return h;
}

std::optional<std::string> conversation_id(std::string_view header_text, const std::optional<std::string>& message_id) {
  // With no header text the result is empty even when message_id has a value.
  if (header_text.empty()) return std::nullopt;
  std::string unfolded = unfold_headers(header_text);
  // References lists the earlier messages from the first one on, so its first id is shared by a
  // whole thread. In-Reply-To is tried when References is missing or holds no usable id, and a
  // message with neither gets its own id and so starts a conversation.
  for (std::string_view name : {"References", "In-Reply-To"}) {
    auto value = header_value(unfolded, name);
    if (!value) continue;
    auto ids = extract_message_ids(*value);
    if (!ids.empty()) return std::move(ids.front());
  }
  return message_id;
}

std::optional<std::map<std::string, std::string>> collect_bulk_headers(std::string_view header_text) {
  std::map<std::string, std::string> out;
  std::string unfolded = unfold_headers(header_text);
  std::string_view rest = unfolded;
  for (;;) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = to_ascii_lower(trim_unicode_space(line.substr(0, colon)));
      bool wanted = false;
      for (auto n : kBulkHeaderNames) wanted = wanted || n == name;
      std::string_view value = trim_unicode_space(line.substr(colon + 1));
      // The first value that is not empty stays, unlike in parse_summary_headers; an empty one is
      // not stored, so a later field of the same name can still fill the key. The length is
      // counted in characters, so the cut does not split one.
      if (wanted && !value.empty() && !out.count(name)) out.emplace(std::move(name), std::string(first_code_points(value, kBulkValueMaxChars)));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qdx::mail::mime
