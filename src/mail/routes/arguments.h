// Values of route requests and server answers turned into command
// arguments: UID sets for a copy-then-expunge, UID sets of COPYUID answers,
// flag words of the web interface, and the INTERNALDATE of APPEND. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/imap/response.h"

namespace qdx::mail {

// The set of a copy that is followed by \Deleted and an expunge.
struct ExpungeSets {
  std::vector<std::uint32_t> uids;  // ascending, no repeats: for UID COPY and UID STORE
  std::string text;                 // the same as UID set text
  // With UIDPLUS the same set again, for UID EXPUNGE; without it the
  // caller can only send EXPUNGE.
  std::optional<std::string> expunge_text;
};
// Nothing for an empty list: the caller sends no command at all.
std::optional<ExpungeSets> uid_set_for_expunge(std::span<const std::uint32_t> uids, bool uidplus);

// Every UID of the entries in order, ranges ascending ("5", "7:9" gives 5,
// 7, 8, 9). The entries come from the server: nullopt when they name more
// than `limit` UIDs, so that "1:4294967295" cannot make the client fill
// gigabytes. Callers pass the number of UIDs they asked to copy or move; an
// answer naming more than that cannot describe the copy.
std::optional<std::vector<std::uint32_t>> expand_uid_set(std::span<const imap::SeqRange> entries,
                                                         std::size_t limit);

// The IMAP system flags for the first 8 strings of a JSON array ("seen",
// "draft", "flagged", "answered", exact case); other strings count but give
// nothing, non-strings are skipped. Order and repeats are kept. Not an
// array: nothing.
std::vector<std::string> map_flag_names(const nlohmann::json& names);

// An RFC 3339 date-time ("2024-03-05T00:30:00+01:00") as INTERNALDATE in
// UTC ("04-Mar-2024 23:30:00 +0000"); nullopt for any other text, a date
// that does not exist, or a year that leaves four digits in UTC. A leap
// second stays 60.
std::optional<std::string> format_internal_date(std::string_view text);

}  // namespace qdx::mail
