/*
 * Builds IMAP commands, runs them on a leased session and turns the answers into UID lists,
 * fetched messages or COPYUID sets. Most public functions pass their command to run_command,
 * directly or through search, fetch or store; a client error and a refusing completion both come
 * back as a MailError. The fetch with a sink and run_copyuid_command call the deadline helpers
 * themselves and repeat those checks. No function here selects a folder, so the caller must have
 * the right one selected first.
 */
#include "mail/routes/commands.h"

#include <algorithm>
#include <utility>

#include "mail/routes/arguments.h"
#include "mail/routes/frame.h"

namespace qdx::mail {

namespace {

using CommandOutcome = Result<imap::CommandResult, MailError>;

constexpr const char* kSearchFailed = "Suche im Ordner fehlgeschlagen";
constexpr const char* kStoreFailed = "Markierung konnte nicht gesetzt werden";
constexpr const char* kExpungeFailed = "Mails konnten nicht gelöscht werden";

MailError failure(const imap::Error& e, const char* context) {
  return context ? imap_error_with_context(e, context) : imap_error_to_mail_error(e);
}

// One command under the lease's limit; a NO or BAD completion is a failure
// like the client's own errors, with the wrapper's text for the server's
// refusal (nullptr: the plain "Fehler beim Mailserver").
asio::awaitable<CommandOutcome> run_command(SessionLease& lease, imap::Command command, const char* context) {
  auto r = co_await with_command_deadline(lease, std::move(command));
  if (!r) co_return err(failure(r.error(), context));
  if (!r->ok()) co_return err(failure(imap::refusal(r->done), context));
  co_return std::move(*r);
}

asio::awaitable<Result<std::vector<std::uint32_t>, MailError>> search(SessionLease& lease, imap::Command command) {
  auto r = co_await run_command(lease, std::move(command), kSearchFailed);
  if (!r) co_return err(std::move(r.error()));
  // The first pass adds up the counts so that the vector is sized once, even when the result is
  // spread over several SEARCH responses. No such response gives an empty list, not an error.
  std::size_t count = 0;
  for (const auto& resp : r->responses)
    if (const auto* s = resp.get<imap::SearchData>()) count += static_cast<std::size_t>(s->count);
  std::vector<std::uint32_t> uids;
  uids.reserve(count);
  bool ascending = true;
  for (auto& resp : r->responses) {
    auto* s = resp.get<imap::SearchData>();
    if (!s) continue;
    for (const imap::SeqRange& range : s->nums) {
      // Also turns false when a range starts on the last UID already held, so repeats reach the
      // clean-up below: for 3:5 followed by 5:7 the test 5 > 5 fails, and the result is 3 to 7.
      ascending = ascending && (uids.empty() || range.low > uids.back());
      for (std::uint64_t u = range.low; u <= range.high; ++u) uids.push_back(static_cast<std::uint32_t>(u));
    }
    // Swapping with an empty set frees the ranges now, so they do not stay in memory beside the
    // growing list.
    imap::SequenceSet().swap(s->nums);
  }
  // Servers answer in ascending order; only another order costs a sort.
  if (!ascending) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  }
  co_return uids;
}

asio::awaitable<Result<std::vector<imap::FetchData>, MailError>> fetch(SessionLease& lease, imap::Command command,
                                                                       std::optional<imap::BodySink> sink = {}) {
  CommandOutcome r = err(MailError{});
  if (sink) {
    // run_command takes no sink, so this path repeats its two checks; nullptr gives the same plain
    // error text as the other branch.
    auto got = co_await with_command_deadline(lease, std::move(command), std::move(*sink));
    if (!got) r = err(failure(got.error(), nullptr));
    else if (!got->ok()) r = err(failure(imap::refusal(got->done), nullptr));
    else r = std::move(*got);
  } else {
    r = co_await run_command(lease, std::move(command), nullptr);
  }
  if (!r) co_return err(std::move(r.error()));
  // One FetchData is over a kilobyte (envelope and structure inline): a
  // page of 2,000 answers should move once, not again on every growth.
  std::vector<imap::FetchData> out;
  out.reserve(r->responses.size());
  for (auto& resp : r->responses)
    if (auto* f = resp.get<imap::FetchData>()) out.push_back(std::move(*f));
  co_return out;
}

// Set text per command: a line within the 8192 octets RFC 7162 (section 4)
// asks clients to keep to; Dovecot refuses lines past 64 KiB. A folder's
// UIDs without gaps stay one item however many they are.
constexpr std::size_t kMaxSetText = 8000;

std::size_t digits(std::uint32_t n) {
  std::size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

// A server may report on other messages during a FETCH, so the answer is picked by UID and not by
// position. The match is moved out, after which the list is fit only to be discarded.
std::optional<imap::FetchData> answer_for(std::vector<imap::FetchData>& answers, std::uint32_t uid) {
  for (auto& f : answers)
    if (f.uid && *f.uid == uid) return std::move(f);
  return std::nullopt;
}

asio::awaitable<Result<Unit, MailError>> store(SessionLease& lease, imap::Command command) {
  // The FETCH answers a STORE may bring are of no use here: the client
  // only counts them.
  auto r = co_await run_command(lease, std::move(command), kStoreFailed);
  if (!r) co_return err(std::move(r.error()));
  co_return Unit{};
}

}  // namespace

// Cuts the list into parts whose set text stays within kMaxSetText, counting a run of consecutive
// UIDs as one range. Each turn takes the run from i to j and prices it: 7, 8, 9, 12 costs 3 for
// "7:9" and 3 for ",12". An empty list gives no parts, so a caller looping over them sends
// nothing.
std::vector<std::vector<std::uint32_t>> split_uid_sets(std::span<const std::uint32_t> uids) {
  std::vector<std::uint32_t> sorted(uids.begin(), uids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::vector<std::uint32_t>> out;
  std::size_t start = 0, text = 0;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    std::size_t item = digits(sorted[i]) + (j > i ? 1 + digits(sorted[j]) : 0) + (i > start ? 1 : 0);
    // A run that does not fit closes the part before it and is priced again as a first item,
    // without the comma. At 7995, the run 100000:100004 costs 14 and would make 8009, so it opens
    // the next part at 13. The test i > start prevents empty parts and an endless loop.
    if (i > start && text + item > kMaxSetText) {
      out.emplace_back(sorted.begin() + static_cast<std::ptrdiff_t>(start), sorted.begin() + static_cast<std::ptrdiff_t>(i));
      start = i;
      text = 0;
      continue;
    }
    text += item;
    i = j + 1;
  }
  if (start < sorted.size()) out.emplace_back(sorted.begin() + static_cast<std::ptrdiff_t>(start), sorted.end());
  return out;
}

asio::awaitable<Result<std::vector<std::uint32_t>, MailError>> uid_search(SessionLease& lease,
                                                                          imap::FixedText criteria) {
  imap::Command c("UID SEARCH");
  c.fixed(criteria);
  co_return co_await search(lease, std::move(c));
}

asio::awaitable<Result<std::vector<std::uint32_t>, MailError>> uid_search(SessionLease& lease,
                                                                          const CommandArgs& criteria) {
  imap::Command c("UID SEARCH");
  criteria(c);
  co_return co_await search(lease, std::move(c));
}

asio::awaitable<Result<std::vector<imap::FetchData>, MailError>> uid_fetch(SessionLease& lease,
                                                                           std::span<const std::uint32_t> uids,
                                                                           imap::FixedText items) {
  // IMAP has no notation for an empty set, so an empty list ends here with an empty result and no
  // command.
  if (uids.empty()) co_return std::vector<imap::FetchData>{};
  imap::Command c("UID FETCH");
  c.uid_set(uids).fixed(items);
  co_return co_await fetch(lease, std::move(c));
}

asio::awaitable<Result<std::vector<imap::FetchData>, MailError>> uid_fetch(SessionLease& lease,
                                                                           std::span<const std::uint32_t> uids,
                                                                           const CommandArgs& items) {
  if (uids.empty()) co_return std::vector<imap::FetchData>{};
  imap::Command c("UID FETCH");
  c.uid_set(uids);
  items(c);
  co_return co_await fetch(lease, std::move(c));
}

// An OK without data for this UID, as when the message no longer exists, gives an empty optional,
// not an error.
asio::awaitable<Result<std::optional<imap::FetchData>, MailError>> fetch_message(SessionLease& lease,
                                                                                 std::uint32_t uid,
                                                                                 imap::FixedText items) {
  auto r = co_await uid_fetch(lease, std::span(&uid, 1), items);
  if (!r) co_return err(std::move(r.error()));
  co_return answer_for(*r, uid);
}

asio::awaitable<Result<std::optional<imap::FetchData>, MailError>> fetch_message(SessionLease& lease,
                                                                                 std::uint32_t uid,
                                                                                 const CommandArgs& items) {
  auto r = co_await uid_fetch(lease, std::span(&uid, 1), items);
  if (!r) co_return err(std::move(r.error()));
  co_return answer_for(*r, uid);
}

asio::awaitable<Result<std::optional<imap::FetchData>, MailError>> fetch_message(SessionLease& lease,
                                                                                 std::uint32_t uid,
                                                                                 const CommandArgs& items,
                                                                                 imap::BodySink sink) {
  imap::Command c("UID FETCH");
  c.uid_set(std::span(&uid, 1));
  items(c);
  auto r = co_await fetch(lease, std::move(c), std::move(sink));
  if (!r) co_return err(std::move(r.error()));
  co_return answer_for(*r, uid);
}

// Sends one UID STORE per part, in ascending order, and stops at the first failure; the parts
// stored before it keep their change.
asio::awaitable<Result<Unit, MailError>> store_flags(SessionLease& lease, std::span<const std::uint32_t> uids,
                                                     imap::FixedText change) {
  for (const auto& part : split_uid_sets(uids)) {
    imap::Command c("UID STORE");
    c.uid_set(part).fixed(change).count_fetches();
    auto r = co_await store(lease, std::move(c));
    if (!r) co_return err(std::move(r.error()));
  }
  co_return Unit{};
}

// Addresses messages by sequence number. These numbers shift when earlier messages are expunged,
// so the set must match the folder's current state.
asio::awaitable<Result<Unit, MailError>> store_flags(SessionLease& lease, const imap::SequenceSet& messages,
                                                     imap::FixedText change) {
  if (messages.empty()) co_return Unit{};
  imap::Command c("STORE");
  c.sequence_set(messages).fixed(change).count_fetches();
  co_return co_await store(lease, std::move(c));
}

// No value and an empty list mean different things. Without a value, EXPUNGE removes every message
// marked \Deleted in the selected folder. With a list, UID EXPUNGE removes those of the listed
// messages that carry the mark, and an empty list sends nothing.
asio::awaitable<Result<Unit, MailError>> expunge_messages(SessionLease& lease,
                                                          std::optional<std::span<const std::uint32_t>> uids) {
  if (!uids) {
    auto r = co_await run_command(lease, imap::Command("EXPUNGE"), kExpungeFailed);
    if (!r) co_return err(std::move(r.error()));
    co_return Unit{};
  }
  for (const auto& part : split_uid_sets(*uids)) {
    imap::Command c("UID EXPUNGE");
    c.uid_set(part);
    auto r = co_await run_command(lease, std::move(c), kExpungeFailed);
    if (!r) co_return err(std::move(r.error()));
  }
  co_return Unit{};
}

asio::awaitable<Result<Unit, MailError>> delete_messages(SessionLease& lease, std::span<const std::uint32_t> uids) {
  if (uids.empty()) co_return Unit{};
  // The mark has to come first, since an expunge removes only marked messages; if marking fails,
  // no expunge is sent. .SILENT asks the server not to send the new flags back.
  auto stored = co_await store_flags(lease, uids, "+FLAGS.SILENT (\\Deleted)");
  if (!stored) co_return err(std::move(stored.error()));
  std::optional<std::span<const std::uint32_t>> only;
  // UID EXPUNGE belongs to the UIDPLUS extension. Without it the value stays empty, which selects
  // the plain EXPUNGE.
  if (lease.session.caps.uidplus) only = uids;
  co_return co_await expunge_messages(lease, only);
}

// COPYUID can arrive in an untagged OK, as is usual for MOVE, or in the tagged completion, as for
// COPY, so both are searched and each hit becomes one entry. A success without COPYUID gives an
// empty list: the command worked, but the new UIDs are unknown.
asio::awaitable<Result<std::vector<CopyUidSets>, MailError>> run_copyuid_command(SessionLease& lease,
                                                                                 imap::Command command,
                                                                                 std::string failure_text,
                                                                                 CommandLimit limit) {
  Result<imap::CommandResult, imap::Error> r = err(imap::Error{});
  if (limit == CommandLimit::silence)
    r = co_await with_silence_deadline(lease, std::move(command));
  else
    r = co_await with_command_deadline(lease, std::move(command));
  if (!r) co_return err(imap_error_with_context(r.error(), failure_text));
  if (!r->ok()) co_return err(imap_error_with_context(imap::refusal(r->done), failure_text));
  std::vector<CopyUidSets> out;
  auto take = [&out](const imap::StatusResponse& s) {
    if (s.status == imap::Status::Ok && s.code && s.code->kind == imap::CodeKind::CopyUid)
      out.push_back(CopyUidSets{s.code->uidvalidity, s.code->source, s.code->dest});
  };
  // The client hands the command only its own untagged answers, in order;
  // completions of other tags never reach it.
  for (const auto& resp : r->responses)
    if (const auto* s = resp.status()) take(*s);
  take(r->done);
  co_return out;
}

// COPYUID pairs its two sets by position. With source 5,7:9 and destination 21:24, UID 8 is at
// index 2 of 5, 7, 8, 9, so the result is 23.
std::optional<std::uint32_t> find_copied_uid(const std::vector<CopyUidSets>& answers, std::uint32_t source_uid,
                                             std::size_t moved) {
  for (const auto& a : answers) {
    auto from = expand_uid_set(a.source, moved);
    auto to = expand_uid_set(a.destination, moved);
    // An answer that names more than `moved` UIDs, or whose sides differ in length, cannot be
    // paired and is passed over for the next one. Equal lengths also keep the index below inside
    // the destination list.
    if (!from || !to || from->size() != to->size()) continue;
    auto at = std::find(from->begin(), from->end(), source_uid);
    if (at != from->end()) return (*to)[static_cast<std::size_t>(at - from->begin())];
  }
  return std::nullopt;
}

}  // namespace qdx::mail
