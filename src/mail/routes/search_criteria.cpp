/*
 * Reads the dates of a search and writes its criteria as IMAP SEARCH keys. A date goes from text
 * through parse_search_date, which checks it against the calendar, and comes out of
 * format_search_date when write puts it into the command. Callers ask valid before write, which
 * does not look for forbidden bytes itself.
 */
#include "mail/routes/search_criteria.h"

#include <array>
#include <algorithm>

#include <fmt/format.h>

namespace qdx::mail {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<SearchDate> parse_search_date(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto hyphen = [&] {
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i >= s.size() || s[i] != '-') return false;
    ++i;
    while (i < s.size() && is_blank(s[i])) ++i;
    return true;
  };
  auto year = digits(4);
  auto month = year && hyphen() ? digits(2) : std::nullopt;
  auto day = month && hyphen() ? digits(2) : std::nullopt;
  // Each number is read only if the one before was, so a set day means year and month are set too.
  // Text left over, as in "2024-03-05x", is refused here.
  if (!day || i != s.size() || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  int last = *month == 2 && leap ? 29 : days[static_cast<std::size_t>(*month - 1)];
  if (*day > last) return std::nullopt;
  return SearchDate{*year, *month, *day};
}

std::string format_search_date(const SearchDate& d) {
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Needs a month from 1 to 12, which parse_search_date ensures: 3 takes index 2, "Mar".
  return fmt::format("{}-{}-{:04}", d.day, months[static_cast<std::size_t>(d.month - 1)], d.year);
}

bool SearchCriteria::valid() const {
  // The length 3 is given because the view would otherwise end before the NUL.
  return query.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

void SearchCriteria::write(imap::Command& c) const {
  bool ascii = std::all_of(query.begin(), query.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (!ascii) c.fixed("CHARSET UTF-8");
  // Each OR joins exactly two keys, so three of them make ((SUBJECT or FROM) or TO) or BODY. The
  // dates that follow must hold as well.
  c.fixed("OR OR OR SUBJECT").string(query, literal_plus);
  c.fixed("FROM").string(query, literal_plus);
  c.fixed("TO").string(query, literal_plus);
  c.fixed("BODY").string(query, literal_plus);
  if (since) c.fixed("SINCE").atom(format_search_date(*since));
  if (before) c.fixed("BEFORE").atom(format_search_date(*before));
}

}  // namespace qdx::mail
