// UID set text: UIDs as items joined by ",", each a number or two numbers
// joined by ":". Written canonically for commands and for the delta token;
// read back with a size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qdx::mail::imap {

// A parsed set stays below about 8 MB of UIDs.
inline constexpr std::size_t kMaxParsedUids = 2'000'000;

// Ascending, no UID twice, every run of two or more consecutive UIDs as
// "first:last", single UIDs as plain numbers: 9, 1, 2, 3, 3, 5 gives
// "1:3,5,9". The empty list gives the empty text.
std::string write_uid_set(std::span<const std::uint32_t> uids);

// The items in their order with their repeats ("5:3,1" gives 3, 4, 5, 1).
// A number may have one leading "+" and leading zeros; "*" is no number.
// Errors are the texts the caller reports: "Ungültige UID-Menge: <item>"
// for the first bad item, "UID-Menge zu groß" once more than 2,000,001
// UIDs would be read.
Result<std::vector<std::uint32_t>, std::string> parse_uid_set(std::string_view text);

}  // namespace qdx::mail::imap
