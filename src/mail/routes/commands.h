// The message commands of the routes: search, fetch, flag changes,
// expunge, delete, and copy/move with their COPYUID answers. Each sends one
// command (delete_messages two) on the leased session under the lease's
// per-command limit and answers a MailError with its own German text for a
// refusal; transport failures, a lost connection and the deadline keep the
// session layer's mapping (502, connect or tls).
//
// Arguments go through the typed command builder: fixed syntax as
// literals, everything else through its encoder. A wrapper writes its own
// command words; what follows them is either fixed text
//   uid_search(lease, "UNSEEN")
// or built in place
//   uid_search(lease, [&](imap::Command& c) { c.fixed("HEADER Message-ID").quoted(id); })
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "mail/imap/command.h"
#include "mail/imap/response.h"
#include "mail/session/session.h"

namespace qdx::mail {

// What follows a wrapper's command words, added through the builder.
using CommandArgs = std::function<void(imap::Command&)>;

// "UID SEARCH <criteria>": the UIDs of every SEARCH answer, ascending, no
// repeats. Refusal: "Suche im Ordner fehlgeschlagen".
asio::awaitable<Result<std::vector<std::uint32_t>, MailError>> uid_search(SessionLease& lease,
                                                                          imap::FixedText criteria);
asio::awaitable<Result<std::vector<std::uint32_t>, MailError>> uid_search(SessionLease& lease,
                                                                          const CommandArgs& criteria);

// "UID FETCH <uids> <items>": every FETCH answer of the command in the
// server's order. An empty list sends nothing. Refusal: "Fehler beim
// Mailserver".
asio::awaitable<Result<std::vector<imap::FetchData>, MailError>> uid_fetch(SessionLease& lease,
                                                                           std::span<const std::uint32_t> uids,
                                                                           imap::FixedText items);
asio::awaitable<Result<std::vector<imap::FetchData>, MailError>> uid_fetch(SessionLease& lease,
                                                                           std::span<const std::uint32_t> uids,
                                                                           const CommandArgs& items);

// The FETCH answer of one UID, or nullopt when the server sent none for it.
asio::awaitable<Result<std::optional<imap::FetchData>, MailError>> fetch_message(SessionLease& lease,
                                                                                 std::uint32_t uid,
                                                                                 imap::FixedText items);
asio::awaitable<Result<std::optional<imap::FetchData>, MailError>> fetch_message(SessionLease& lease,
                                                                                 std::uint32_t uid,
                                                                                 const CommandArgs& items);

// The same with the answer's large body sections handed to `sink` as they
// arrive (their BodySection has no data, only sink_bytes).
asio::awaitable<Result<std::optional<imap::FetchData>, MailError>> fetch_message(SessionLease& lease,
                                                                                 std::uint32_t uid,
                                                                                 const CommandArgs& items,
                                                                                 imap::BodySink sink);

// The UIDs sorted, without repeats, cut into sets whose text stays within
// what a command line may carry (about 8,000 bytes each); every run of
// consecutive UIDs stays whole. Empty for none.
std::vector<std::vector<std::uint32_t>> split_uid_sets(std::span<const std::uint32_t> uids);

// "UID STORE <uids> <change>", the change a complete item such as
// "+FLAGS.SILENT (\Deleted)". FETCH answers the server sends anyway are
// dropped. An empty list sends nothing; a set too long for one line goes
// out as several commands (split_uid_sets), the first failure ending them.
// Refusal: "Markierung konnte nicht gesetzt werden".
asio::awaitable<Result<Unit, MailError>> store_flags(SessionLease& lease, std::span<const std::uint32_t> uids,
                                                     imap::FixedText change);
// "STORE <message numbers> <change>", e.g. {{1, imap::kSeqStar}} for "1:*".
asio::awaitable<Result<Unit, MailError>> store_flags(SessionLease& lease, const imap::SequenceSet& messages,
                                                     imap::FixedText change);

// With UIDs "UID EXPUNGE <uids>" (UIDPLUS), with nullopt "EXPUNGE", which
// removes every \Deleted message of the folder. An empty list sends
// nothing: it never turns into the plain EXPUNGE. Refusal: "Mails konnten
// nicht gelöscht werden".
asio::awaitable<Result<Unit, MailError>> expunge_messages(SessionLease& lease,
                                                          std::optional<std::span<const std::uint32_t>> uids);

// \Deleted on the UIDs, then UID EXPUNGE of them with UIDPLUS, EXPUNGE
// without. The first failure ends it (after a failed expunge the messages
// stay marked). An empty list sends nothing.
asio::awaitable<Result<Unit, MailError>> delete_messages(SessionLease& lease, std::span<const std::uint32_t> uids);

// The two sets of one COPYUID answer (RFC 4315), as the server wrote them.
struct CopyUidSets {
  std::uint32_t uidvalidity = 0;
  imap::SequenceSet source;
  imap::SequenceSet destination;
};

// How long a command may take: the per-command limit from its start, or
// that limit of silence from the server (a copy of a whole folder).
enum class CommandLimit { whole, silence };

// A whole UID COPY or UID MOVE command; the COPYUID answers that came with
// it, untagged and in its completion, in the order received (none from a
// server without UIDPLUS). Other answers, completions of other tags
// included, are passed over. Refusal: `failure_text`.
asio::awaitable<Result<std::vector<CopyUidSets>, MailError>> run_copyuid_command(
    SessionLease& lease, imap::Command command, std::string failure_text, CommandLimit limit = CommandLimit::whole);

// The new UID of `source_uid` after a copy or move of `moved` UIDs: the
// source and destination sets expanded and paired by position, the first
// answer naming the UID deciding. An answer whose sets name more than
// `moved` UIDs, or differ in size, is unusable and counts as none.
std::optional<std::uint32_t> find_copied_uid(const std::vector<CopyUidSets>& answers, std::uint32_t source_uid,
                                             std::size_t moved);

}  // namespace qdx::mail
