// The header fields a message list line is made of, read from the header
// block the server returns for BODY.PEEK[HEADER.FIELDS (...)]: the decoded
// subject, the Message-ID, the date with its zone, the addresses, the
// thread key and the raw list and spam-filter headers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/model/wire_address.h"

namespace qdx::mail::mime {

// The typed values of the last Subject, Message-ID, Date, From, To and Cc
// fields of a header block (valid UTF-8, as read from the server with
// replacement characters). Folded lines are joined as RFC 5322 unfolds
// them; the block ends at its first empty line.
struct SummaryHeaders {
  std::optional<std::string> subject;     // decoded and trimmed; never empty
  std::optional<std::string> message_id;  // with exactly one pair of angle brackets
  std::optional<std::int64_t> date;       // seconds since 1970 in UTC
  std::optional<WireAddress> from;        // the first address
  std::vector<WireAddress> to, cc;
};
SummaryHeaders parse_summary_headers(std::string_view header_text);

// RFC 2047 encoded words ("=?charset?B|Q?text?=") of an unstructured
// header value decoded with the WHATWG charsets; other text is kept. White
// space between two encoded words is dropped, and the bytes of adjacent
// words in one charset are decoded together, so that a character whose
// bytes a sender split over two words comes out whole.
std::string decode_header_text(std::string_view value);

// An RFC 5322 date-time, obsolete forms included (two-digit years, zone
// names, no seconds, comments), as seconds since 1970 in UTC; nothing when
// it does not read or names a day that does not exist. Without a zone the
// time counts as UTC.
std::optional<std::int64_t> parse_mail_date(std::string_view value);

// An IMAP INTERNALDATE ("17-Jul-1996 02:44:25 -0700", the day also as " 7"
// or "7") as seconds since 1970 in UTC.
std::optional<std::int64_t> parse_internal_date(std::string_view value);

// "1996-07-17T09:44:25.000Z"; an instant whose year would not have four
// digits is written as the epoch.
std::string format_utc_millis(std::int64_t seconds);

// The thread key: the first identifier of References, else of
// In-Reply-To, else the message's own Message-ID; nothing for an empty
// header text.
std::optional<std::string> conversation_id(std::string_view header_text, const std::optional<std::string>& message_id);

// The lower-case names of the list, bulk-mail and spam-filter headers kept
// for the web interface, in the order they are fetched.
extern const std::vector<std::string_view> kBulkHeaderNames;
// Longest value kept per name, in Unicode scalar values.
inline constexpr std::size_t kBulkValueMaxChars = 500;

// Name (lower case) to raw value (unfolded, trimmed, not decoded) of the
// bulk headers in the text, the first non-empty one of each name winning;
// nothing when none is there.
std::optional<std::map<std::string, std::string>> collect_bulk_headers(std::string_view header_text);

}  // namespace qdx::mail::mime
