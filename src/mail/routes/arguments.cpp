/*
 * Converts UID lists, server sets, flag words and dates into the forms IMAP commands and their
 * callers need. Each public function stands on its own and reports unusable input with an empty
 * result, not an error. Input is checked before it is used: expand_uid_set counts before it
 * allocates, and format_internal_date tests every field before it does calendar arithmetic.
 */
#include "mail/routes/arguments.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/calendar.h"
#include "mail/imap/uid_set.h"

namespace qdx::mail {

namespace {

// A fixed run of digits at `at`, or nullopt.
std::optional<unsigned> digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<ExpungeSets> uid_set_for_expunge(std::span<const std::uint32_t> uids, bool uidplus) {
  if (uids.empty()) return std::nullopt;
  ExpungeSets out;
  out.uids.assign(uids.begin(), uids.end());
  // Sorting has to come first, because unique removes only neighbouring repeats: 9, 4, 9 becomes
  // 4, 9.
  std::sort(out.uids.begin(), out.uids.end());
  out.uids.erase(std::unique(out.uids.begin(), out.uids.end()), out.uids.end());
  out.text = imap::write_uid_set(out.uids);
  if (uidplus) out.expunge_text = out.text;
  return out;
}

std::optional<std::vector<std::uint32_t>> expand_uid_set(std::span<const imap::SeqRange> entries,
                                                         std::size_t limit) {
  // The first pass only counts, in 64 bits, and stops at the entry that passes the limit. With a
  // limit of 3, the entries 5 and 7:9 add 1 and 3, and the total of 4 is refused.
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    std::uint32_t low = std::min(e.low, e.high), high = std::max(e.low, e.high);
    total += std::uint64_t{high} - low + 1;
    if (total > limit) return std::nullopt;
  }
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(total));
  for (const auto& e : entries) {
    std::uint32_t low = std::min(e.low, e.high), high = std::max(e.low, e.high);
    // The counter is wider than a UID: with high at 4294967295 a 32-bit one would wrap to 0 and
    // the loop would not end.
    for (std::uint64_t u = low; u <= high; ++u) out.push_back(static_cast<std::uint32_t>(u));
  }
  return out;
}

std::vector<std::string> map_flag_names(const nlohmann::json& names) {
  std::vector<std::string> out;
  if (!names.is_array()) return out;
  int considered = 0;
  for (const auto& v : names) {
    if (!v.is_string()) continue;
    if (++considered > 8) break;
    const auto& word = v.get_ref<const std::string&>();
    if (word == "seen")
      out.emplace_back("\\Seen");
    else if (word == "draft")
      out.emplace_back("\\Draft");
    else if (word == "flagged")
      out.emplace_back("\\Flagged");
    else if (word == "answered")
      out.emplace_back("\\Answered");
  }
  return out;
}

std::optional<std::string> format_internal_date(std::string_view s) {
  // yyyy-mm-ddThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)
  if (s.size() < 20) return std::nullopt;
  // The fields have fixed places, so they can be read before the separators between them are
  // checked.
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t at = 19;
  if (s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // Local time minus UTC, hence subtracted below: +01:00 gives 60, -05:30 gives -330.
    offset_minutes = static_cast<int>(*oh * 60 + *om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;

  // Whole minutes in UTC; the second is carried over as written, so a leap
  // second stays 60.
  std::int64_t minutes = days_from_civil(*year, *month, *day) * 1440 + *hour * 60 + *minute - offset_minutes;
  // Integer division rounds toward zero, but a negative count must round down to its day. Minute
  // -30 gives -((30 + 1439) / 1440) = -1, and of_day becomes 1410, which is 23:30 on the day
  // before.
  std::int64_t days = minutes >= 0 ? minutes / 1440 : -((-minutes + 1439) / 1440);
  auto of_day = static_cast<unsigned>(minutes - days * 1440);
  CivilDate utc = civil_from_days(days);
  // The shift to UTC can cross a year end: 9999-12-31T23:30:00-01:00 lands in year 10000.
  if (utc.year < 0 || utc.year > 9999) return std::nullopt;
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{:02}-{}-{:04} {:02}:{:02}:{:02} +0000", utc.day, months[utc.month - 1], utc.year,
                     of_day / 60, of_day % 60, *second);
}

}  // namespace qdx::mail
