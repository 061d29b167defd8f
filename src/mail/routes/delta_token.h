// The delta token: everything the "delta" route must know about its
// previous call for a folder, as a short JSON text the web interface keeps
// and sends back unchanged. Nothing is stored on this side between calls.
//
// Its JSON form is an object (or an array of the same nine values in this
// order) with the keys
//   "v"  version, 2 (1 is still read)
//   "uv" UIDVALIDITY in decimal
//   "u"  every undeleted UID of the folder when the token was made
//   "p"  pending: UIDs of "u" due for delivery but not delivered yet
//   "w"  smallest UID of the flag window (0: no flags recorded)
//   "s"  UIDs of the window that had \Seen
//   "f"  UIDs of the window that had \Flagged
//   "m"  floor: UIDs below it are never re-checked for flag changes
//   "ms" HIGHESTMODSEQ in decimal, only when CONDSTORE was in use
// All sets are UID set texts ("1:3,7").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qdx::mail {

struct DeltaToken {
  std::string uv;  // never empty
  // Each empty or of items "digits" or "digits:digits" joined by ",".
  std::string u, p, s, f;
  std::optional<std::string> ms;  // ASCII digits only
  std::uint32_t w = 0;
  std::uint32_t m = 0;
  friend bool operator==(const DeltaToken&, const DeltaToken&) = default;
};

struct FlagMarks {
  bool seen = false;
  bool flagged = false;
  friend bool operator==(const FlagMarks&, const FlagMarks&) = default;
};
// UID to its last known marks, in UID order.
using FlagState = std::map<std::uint32_t, FlagMarks>;

// Texts above this are refused unread.
inline constexpr std::size_t kMaxTokenBytes = 4'000'000;
// The flag window records at most this many UIDs.
inline constexpr std::size_t kFlagWindowSize = 500;

// The token, or nothing for a text that is missing, too long, not JSON, or
// not a token of version 1 or 2 with the right types. Never an error: the
// caller treats nothing as a first call.
std::optional<DeltaToken> read_delta_token(std::optional<std::string_view> text);

struct TokenParts {
  std::string_view uidvalidity;
  std::span<const std::uint32_t> folder_uids;  // any order
  std::span<const std::uint32_t> pending;
  const FlagState* flags = nullptr;
  std::uint32_t floor = 0;
  // The folder's HIGHESTMODSEQ when CONDSTORE is in use.
  std::optional<std::uint64_t> modseq;
};

// Compact JSON with the keys in the order above. The text always passes
// read_delta_token and every set in it expands within parse_uid_set's
// limit: for a folder whose UIDs would not fit, the oldest UIDs are left
// out of "u" and the floor is raised to the oldest UID kept, so the next
// call passes them over instead of delivering them.
std::string write_delta_token(const TokenParts& parts);

// Whether uid is in the ascending list (the token's UID lists are).
bool sorted_contains(const std::vector<std::uint32_t>& sorted, std::uint32_t uid);

}  // namespace qdx::mail
