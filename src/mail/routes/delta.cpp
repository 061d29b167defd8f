/*
 * Answers one delta call for a folder: which messages the caller must add or refresh, which to
 * drop, and the token it hands back next time. The route selects the folder, searches its UIDs and
 * lets the window computation compare them with the token; flags of known messages are then
 * re-read, summaries fetched, and the new token written from what was really delivered. The set
 * comparisons rest on ascending lists without repeats, so lists are normalised before they are
 * searched or merged. State between calls lives in the token.
 */
#include "mail/routes/delta.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "mail/imap/uid_set.h"
#include "mail/routes/commands.h"
#include "mail/routes/frame.h"
#include "mail/routes/routes.h"
#include "mail/routes/select.h"
#include "mail/routes/summaries.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;
using Uids = std::vector<std::uint32_t>;

// Looks for a neighbour pair with left >= right, so a repeat counts as disorder: {3,5,5} fails,
// while empty and one-element lists pass.
bool strictly_ascending(std::span<const std::uint32_t> v) {
  return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end();
}

// A search answer and the token's own sets are ascending already, so the
// check is all most calls pay.
Uids sorted_unique(Uids v) {
  if (strictly_ascending(v)) return v;
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// `v` itself when it is strictly ascending, else a sorted copy in `copy`.
std::span<const std::uint32_t> ascending_view(std::span<const std::uint32_t> v, Uids& copy) {
  // The result points into `v` or `copy`, so both must outlive its use.
  if (strictly_ascending(v)) return v;
  copy = sorted_unique(Uids(v.begin(), v.end()));
  return copy;
}

// Walks an ascending list from its end: whether each of a descending
// series of UIDs is in it, in one pass over the list.
class DescendingCursor {
 public:
  explicit DescendingCursor(std::span<const std::uint32_t> sorted) : list_(sorted), at_(sorted.size()) {}
  // Queries must not increase: `at_` only moves down. In {2,5,9}, asking for 7 drops the 9 and
  // answers false, 5 is then found, but a later 9 would be missed.
  bool contains(std::uint32_t x) {
    while (at_ > 0 && list_[at_ - 1] > x) --at_;
    return at_ > 0 && list_[at_ - 1] == x;
  }

 private:
  std::span<const std::uint32_t> list_;
  std::size_t at_;
};


// Sorts whatever order the token's text had, since the binary searches and cursors below depend on
// it.
Result<Uids, std::string> parse_sorted(const std::string& set) {
  auto r = imap::parse_uid_set(set);
  if (!r) return err(std::move(r.error()));
  return sorted_unique(std::move(*r));
}

// A decimal text as a 64-bit number; nothing when it does not fit.
std::optional<std::uint64_t> read_u64(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With v = 1844674407370955161 a further 5 gives
    // exactly UINT64_MAX and passes; a further 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return digits.empty() ? std::nullopt : std::optional(v);
}

// Starts from an explicit array so that no UIDs give [] and not null.
Json uid_array(const Uids& uids) {
  Json a = Json::array();
  for (std::uint32_t u : uids) a.push_back(u);
  return a;
}

}  // namespace

// Without a token of the same UIDVALIDITY the plan is a first call; otherwise folder, token set
// `u` and pending set `p` are merged.
Result<DeltaPlan, std::string> delta_window(const std::optional<DeltaToken>& token, std::string_view uidvalidity,
                                            std::span<const std::uint32_t> folder_uids) {
  Uids folder_copy;
  std::span<const std::uint32_t> folder = ascending_view(folder_uids, folder_copy);
  DeltaPlan plan;

  if (!token || token->uv != uidvalidity) {
    plan.full = true;
    if (token) {
      // Another UIDVALIDITY: everything the web interface holds is gone.
      auto p = parse_sorted(token->p);
      if (!p) return err(std::move(p.error()));
      auto u = imap::parse_uid_set(token->u);
      if (!u) return err(std::move(u.error()));
      // Pending UIDs were named in the token but never delivered, so there is nothing to drop for
      // them.
      for (std::uint32_t x : *u)
        if (!sorted_contains(*p, x)) plan.removed.push_back(x);
    }
    // Older messages beyond the limit are not deferred; the floor marks them as left out. A folder
    // of 1 to 1200 delivers 1200 down to 701 and sets the floor to 701.
    for (auto it = folder.rbegin(); it != folder.rend() && plan.added.size() < kMaxNewPerCall; ++it)
      plan.added.push_back(*it);
    plan.floor = plan.added.empty() ? 0 : plan.added.back();
    return plan;
  }

  auto u = parse_sorted(token->u);
  if (!u) return err(std::move(u.error()));
  auto p = parse_sorted(token->p);
  if (!p) return err(std::move(p.error()));
  const std::uint32_t floor = token->m;
  // One merge of the three ascending lists, from the top down.
  DescendingCursor in_token(*u), in_pending(*p);
  // Example with u = 1:6, p = 3, floor 2 and folder {1,2,3,5,7}: 7 is new and 3 still owed, so
  // both are added; 5 and 2 are known; 1 lies below the floor and is skipped.
  for (auto it = folder.rbegin(); it != folder.rend(); ++it) {
    std::uint32_t x = *it;
    bool in_u = in_token.contains(x);
    bool in_p = in_pending.contains(x);
    if (!in_u || in_p) {
      // Below the floor and below everything the token names: left out of
      // a token too large to name the whole folder, never delivered.
      if (!in_u && !in_p && x < floor && !u->empty() && x < u->front()) continue;
      if (plan.added.size() < kMaxNewPerCall) plan.added.push_back(x);
      else plan.deferred.push_back(x);
    } else if (x >= floor) {
      plan.known.push_back(x);
    }
  }
  // Fresh cursors, because those above have already run down their lists. In the example 6 and 4
  // are gone from the folder and come out as removed, turned round to {4,6}.
  DescendingCursor in_folder(folder), still_pending(*p);
  for (auto it = u->rbegin(); it != u->rend(); ++it)
    if (!in_folder.contains(*it) && !still_pending.contains(*it)) plan.removed.push_back(*it);
  std::reverse(plan.removed.begin(), plan.removed.end());
  plan.floor = floor;
  return plan;
}

Result<FlagState, std::string> recorded_flags(const DeltaToken& token, std::span<const std::uint32_t> uids) {
  auto s = parse_sorted(token.s);
  if (!s) return err(std::move(s.error()));
  auto f = parse_sorted(token.f);
  if (!f) return err(std::move(f.error()));
  FlagState state;
  // A UID inside the window but in neither set was recorded as unseen and unflagged. With `w` 0
  // the test passes for every UID, so callers must rule out a token without a window first.
  for (std::uint32_t x : uids)
    if (x >= token.w) state[x] = FlagMarks{sorted_contains(*s, x), sorted_contains(*f, x)};
  return state;
}

Result<std::vector<std::uint32_t>, std::string> changed_flag_uids(const DeltaToken& token, const FlagState& state) {
  auto s = parse_sorted(token.s);
  if (!s) return err(std::move(s.error()));
  auto f = parse_sorted(token.f);
  if (!f) return err(std::move(f.error()));
  Uids changed;
  for (const auto& [uid, marks] : state) {
    // `w` 0 means no flags were recorded, so every UID in `state` counts as changed.
    bool outside = token.w == 0 || uid < token.w;
    if (outside || marks.seen != sorted_contains(*s, uid) || marks.flagged != sorted_contains(*f, uid)) changed.push_back(uid);
  }
  return changed;
}

asio::awaitable<Result<FlagState, MailError>> fetch_flag_changes(SessionLease& lease,
                                                                 std::span<const std::uint32_t> uids,
                                                                 std::optional<std::uint64_t> modseq) {
  FlagState state;
  for (std::size_t start = 0; start < uids.size(); start += kFlagChunk) {
    auto chunk = uids.subspan(start, std::min(kFlagChunk, uids.size() - start));
    Result<std::vector<imap::FetchData>, MailError> answers = err(MailError{});
    if (modseq) {
      answers = co_await uid_fetch(lease, chunk, [&](imap::Command& c) {
        // With CHANGEDSINCE, a UID missing from the result means unchanged marks, not a missing
        // message.
        c.fixed("(UID FLAGS)").open_list().fixed("CHANGEDSINCE").number(*modseq).close_list();
      });
    } else {
      answers = co_await uid_fetch(lease, chunk, "(UID FLAGS)");
    }
    if (!answers) co_return err(std::move(answers.error()));
    // The route passes UIDs largest first, but the lookup below is a binary search and needs them
    // ascending.
    Uids asked = sorted_unique(Uids(chunk.begin(), chunk.end()));
    for (const auto& a : *answers) {
      // An unsolicited FETCH of another message is no answer to this one.
      if (!a.uid || !sorted_contains(asked, *a.uid)) continue;
      // A later answer for the same UID replaces the earlier one.
      state[*a.uid] = FlagMarks{has_flag(a, "\\Seen"), has_flag(a, "\\Flagged")};
    }
  }
  co_return state;
}

asio::awaitable<Result<nlohmann::json, MailError>> route_delta(SessionLease& lease, const nlohmann::json& body,
                                                              const Account&) {
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  std::optional<std::string> token_text = optional_string(body, "token");

  auto folder = co_await select_folder(lease, *path, true);
  if (!folder) co_return err(std::move(folder.error()));
  if (!folder->uidvalidity)
    co_return err(MailError{500, MailErrorKind::server, fmt::format("Ordner {} konnte nicht geöffnet werden", *path),
                            std::nullopt});
  const std::string uidvalidity = std::to_string(*folder->uidvalidity);
  std::optional<std::uint64_t> modseq;
  // Without CONDSTORE this stays empty, the new token carries no modseq, and the next call reads
  // the flags in full.
  if (lease.session.caps.condstore) modseq = folder->highest_modseq;

  Uids uids;
  if (folder->exists > 0) {
    // Messages marked \Deleted are left out, so one delivered earlier is reported as removed even
    // before it is expunged.
    auto found = co_await uid_search(lease, "UNDELETED");
    if (!found) co_return err(std::move(found.error()));
    uids = std::move(*found);
  }

  // A missing or unreadable token gives nullopt and so a first call; a readable one whose sets
  // fail to expand ends in a bad request.
  std::optional<DeltaToken> token = read_delta_token(token_text);
  auto plan = delta_window(token, uidvalidity, uids);
  if (!plan) co_return err(bad_request_error(plan.error()));

  FlagState flags;
  Uids changed;
  if (!plan->full) {
    // `known` runs largest first, so the limit keeps the newest messages.
    std::span<const std::uint32_t> recheck(plan->known.data(), std::min(plan->known.size(), kMaxRecheckPerCall));
    std::optional<std::uint64_t> token_modseq;
    // The token's digits may exceed 64 bits; the value then stays empty and all flags are read
    // again.
    if (token->ms) token_modseq = read_u64(*token->ms);
    // A HIGHESTMODSEQ below the token's breaks RFC 7162's promise; changes
    // since the token's cannot be asked for, so every flag is read again.
    if (modseq && token_modseq && token->w != 0 && *token_modseq <= *modseq) {
      auto recorded = recorded_flags(*token, recheck);
      if (!recorded) co_return err(bad_request_error(recorded.error()));
      flags = std::move(*recorded);
      // Equal values mean no flag has changed since the token, so the recorded marks stand without
      // a fetch.
      if (*token_modseq != *modseq) {
        auto reported = co_await fetch_flag_changes(lease, recheck, token_modseq);
        if (!reported) co_return err(std::move(reported.error()));
        auto diff = changed_flag_uids(*token, *reported);
        if (!diff) co_return err(bad_request_error(diff.error()));
        changed = std::move(*diff);
        // Reported marks go over the recorded ones, which were needed for the UIDs the server left
        // unmentioned.
        for (const auto& [uid, marks] : *reported) flags[uid] = marks;
      }
    } else {
      auto current = co_await fetch_flag_changes(lease, recheck, std::nullopt);
      if (!current) co_return err(std::move(current.error()));
      auto diff = changed_flag_uids(*token, *current);
      if (!diff) co_return err(bad_request_error(diff.error()));
      changed = std::move(*diff);
      flags = std::move(*current);
    }
    std::sort(changed.begin(), changed.end(), std::greater<>());
  }

  // Changed UIDs come from `known`, which shares none with `added`, so no UID is wanted twice.
  Uids wanted = changed;
  wanted.insert(wanted.end(), plan->added.begin(), plan->added.end());
  auto summaries = co_await fetch_summaries(lease, wanted);
  if (!summaries) co_return err(std::move(summaries.error()));

  Uids pending = std::move(plan->deferred);
  Uids changed_sorted = sorted_unique(changed);
  std::vector<MessageSummary> upserted;
  upserted.reserve(wanted.size());
  for (std::uint32_t uid : wanted) {
    auto it = summaries->find(uid);
    if (it != summaries->end()) {
      // The summary was read after the flag check, so its marks win: the token must record what
      // the caller is given.
      flags[uid] = FlagMarks{it->second.seen, it->second.flagged};
      upserted.push_back(std::move(it->second));
      summaries->erase(it);
    } else if (sorted_contains(changed_sorted, uid)) {
      // Without an entry the token's flag window ends above this UID, so marks that were not
      // delivered are not recorded as known.
      flags.erase(uid);
    } else {
      // A new message without a summary stays owed through the pending set.
      pending.push_back(uid);
    }
  }

  Json out = Json::object();
  out["upserted"] = summaries_to_json(upserted);
  out["removed"] = uid_array(plan->removed);
  // `uids` names pending messages too; `pending` tells them apart. The modseq dates from the
  // select, before the flags were read, so a change in between counts as newer than the token.
  out["token"] = write_delta_token({uidvalidity, uids, pending, &flags, plan->floor, modseq});
  co_return out;
}

}  // namespace qdx::mail
