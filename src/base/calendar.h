// Proleptic Gregorian dates as days since 1970-01-01, and back; for the
// date forms of mail headers and IMAP, which must not depend on the C
// library's time zone.
#pragma once

#include <cstdint>

namespace qdx {

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);
unsigned days_in_month(std::int64_t year, unsigned month);

}  // namespace qdx
