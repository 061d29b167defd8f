// The delta synchronisation of one folder: what the web interface must add
// or refresh (with summaries), what it must drop, and the token for the
// next call, computed between the folder as the server shows it now and
// the token of the previous call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "mail/routes/delta_token.h"
#include "mail/session/session.h"

namespace qdx::mail {

// Summaries a call delivers at most for messages it has not delivered
// before: the newest ones of a first call, and those of a bulk arrival,
// whose rest follows in the next calls. Bounds the work of one call well
// inside the route's deadline whatever the folder holds.
inline constexpr std::size_t kMaxNewPerCall = 500;
// Known messages whose flags one call re-checks.
inline constexpr std::size_t kMaxRecheckPerCall = 500;
// UIDs per flag fetch.
inline constexpr std::size_t kFlagChunk = 1000;

struct DeltaPlan {
  std::vector<std::uint32_t> added;     // to deliver this call, largest first
  std::vector<std::uint32_t> deferred;  // due for delivery, left to the next calls (pending)
  std::vector<std::uint32_t> removed;
  std::vector<std::uint32_t> known;  // delivered, still there, at or above the floor; largest first
  std::uint32_t floor = 0;
  bool full = false;  // no usable token: a first call
};

// A set of the token that parse_uid_set refuses gives its error text.
Result<DeltaPlan, std::string> delta_window(const std::optional<DeltaToken>& token, std::string_view uidvalidity,
                                            std::span<const std::uint32_t> folder_uids);
// The flags the token records for those of `uids` inside its flag window.
Result<FlagState, std::string> recorded_flags(const DeltaToken& token, std::span<const std::uint32_t> uids);
// The UIDs of `state` whose marks differ from the token's record, or that
// lie outside its window (their old state is unknown); ascending.
Result<std::vector<std::uint32_t>, std::string> changed_flag_uids(const DeltaToken& token, const FlagState& state);

// The current marks of `uids`, in chunks of kFlagChunk; with `modseq` only
// those changed since it (CHANGEDSINCE).
asio::awaitable<Result<FlagState, MailError>> fetch_flag_changes(SessionLease& lease,
                                                                 std::span<const std::uint32_t> uids,
                                                                 std::optional<std::uint64_t> modseq);

}  // namespace qdx::mail
