// The summary header reader over a header block from anywhere: whatever the
// block holds, parse_summary_headers returns (never throws), its texts are
// valid UTF-8, the Message-ID has exactly one pair of brackets, and a date
// it read comes back the same when written as an RFC 5322 date and read
// again. The date and INTERNALDATE readers also get the raw bytes alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_check.h"
#include "base/calendar.h"
#include "base/unicode_text.h"
#include "mail/mime/summary_headers.h"
#include "fuzz_target.h"

namespace summary_headers_target {

using namespace qdx::mail::mime;

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An instant as "D Mon YYYY HH:MM:SS +0000" when its year has four digits.
std::string rfc5322(std::int64_t t, bool internal) {
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t rest = t - days * 86400;
  qdx::CivilDate c = qdx::civil_from_days(days);
  if (c.year < 1000 || c.year > 9999) return {};
  if (internal)
    return fmt::format("{:02}-{}-{:04} {:02}:{:02}:{:02} +0000", c.day, kMonths[c.month - 1], c.year, rest / 3600,
                       rest / 60 % 60, rest % 60);
  return fmt::format("{} {} {:04} {:02}:{:02}:{:02} +0000", c.day, kMonths[c.month - 1], c.year, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

void check_date(std::optional<std::int64_t> t) {
  if (!t) return;
  std::string again = rfc5322(*t, false);
  if (!again.empty()) CHECK(parse_mail_date(again) == t);
  std::string internal = rfc5322(*t, true);
  if (!internal.empty()) CHECK(parse_internal_date(internal) == t);
  std::string iso = format_utc_millis(*t);
  CHECK(iso.size() == 24 && iso.back() == 'Z');
}

void check_address(const qdx::mail::WireAddress& a) {
  CHECK(qdx::is_valid_utf8(a.name));
  CHECK(qdx::is_valid_utf8(a.address));
}

}  // namespace

QDX_FUZZ_TARGET(summary_headers) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The raw bytes as a date value, as the fuzz input that found the
  // backslash over-run ("1(\\") was.
  check_date(parse_mail_date(in));
  check_date(parse_internal_date(in));
  CHECK(qdx::is_valid_utf8(decode_header_text(in)));

  std::string text = qdx::utf8_lossy(in);  // as the summary reads the block
  SummaryHeaders h = parse_summary_headers(text);
  if (h.subject) CHECK(!h.subject->empty() && qdx::is_valid_utf8(*h.subject));
  if (h.message_id) {
    const std::string& id = *h.message_id;
    CHECK(id.size() >= 3 && id.front() == '<' && id.back() == '>');
    CHECK(id[1] != '<' && id[id.size() - 2] != '>');
  }
  check_date(h.date);
  if (h.from) check_address(*h.from);
  for (const auto& a : h.to) check_address(a);
  for (const auto& a : h.cc) check_address(a);
  auto conversation = conversation_id(text, h.message_id);
  if (text.empty()) CHECK(!conversation);
  if (auto bulk = collect_bulk_headers(text)) {
    CHECK(!bulk->empty());
    for (const auto& [name, value] : *bulk) {
      CHECK(!value.empty());
      std::size_t chars = 0;
      qdx::for_each_code_point(value, [&](char32_t) { ++chars; });
      CHECK(chars <= kBulkValueMaxChars);
    }
  }
  return 0;
}

}  // namespace summary_headers_target
