// The criteria of the route "search": the query in subject, sender,
// recipients and text, and an optional date range.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mail/imap/command.h"

namespace qdx::mail {

struct SearchDate {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const SearchDate&, const SearchDate&) = default;
};

// "2024-03-05", blanks allowed around the hyphens; nothing for any other
// text or a day that does not exist.
std::optional<SearchDate> parse_search_date(std::string_view text);
// As IMAP's SEARCH dates: "5-Mar-2024".
std::string format_search_date(const SearchDate& d);

struct SearchCriteria {
  std::string query;
  std::optional<SearchDate> since, before;
  bool literal_plus = false;

  // False when the query holds a byte no IMAP string can carry (CR, LF).
  bool valid() const;
  // "[CHARSET UTF-8] OR OR OR SUBJECT q FROM q TO q BODY q [SINCE d]
  // [BEFORE d]", the query as a quoted string, or as a LITERAL+ literal
  // when it is not ASCII and the server takes those.
  void write(imap::Command& c) const;
};

}  // namespace qdx::mail
