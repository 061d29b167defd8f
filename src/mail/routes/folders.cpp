/*
 * Fetches the account's folders over IMAP and turns them into the JSON of two routes.
 * folder_status lists everything with one LIST, lets folder_tree build the records, then fills in
 * counts from STATUS answers that came with the listing or, for a folder without one, from a
 * STATUS command of its own. find_folder uses the same list_folders without counts to look up a
 * single path. The commands run one after another on the leased session, and list_folders also
 * reads what the client has set aside as unsolicited.
 */
#include "mail/routes/folders.h"

#include <utility>

#include "base/ascii.h"
#include "mail/model/account_key.h"
#include "mail/routes/frame.h"
#include "mail/routes/routes.h"

namespace qdx::mail {
namespace {

using Json = nlohmann::json;

// One STATUS command for a folder the listing gave no counts for.
imap::Command status_command(std::string_view wire_name, StatusItems items) {
  imap::Command c("STATUS");
  // A listed name with CR or LF cannot be quoted; the server then refuses
  // the empty name and the folder keeps no counts.
  if (imap::quote_string(wire_name)) c.encoded_mailbox(wire_name);
  else c.quoted("");
  // Keep these item lists equal to those in list_command: a folder must get the same fields
  // whichever command delivers them.
  switch (items) {
    case StatusItems::counts: return std::move(c.fixed("(MESSAGES UNSEEN)"));
    case StatusItems::ids: return std::move(c.fixed("(MESSAGES UNSEEN UIDNEXT UIDVALIDITY)"));
    case StatusItems::ids_modseq: return std::move(c.fixed("(MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ)"));
  }
  return c;
}

// With RETURN options a server lists special-use attributes only when
// asked for them too (RFC 6154, 5.1): Dovecot leaves them out of a bare
// RETURN (STATUS ...), and every folder would lose its role.
imap::Command list_command(std::string_view pattern, std::optional<StatusItems> status, bool special_use) {
  imap::Command c("LIST");
  c.quoted("").quoted(pattern);
  // Without RETURN this is the plain LIST that servers lacking LIST-STATUS understand.
  if (!status) return c;
  switch (*status) {
    case StatusItems::counts:
      return std::move(special_use ? c.fixed("RETURN (SPECIAL-USE STATUS (MESSAGES UNSEEN))")
                                   : c.fixed("RETURN (STATUS (MESSAGES UNSEEN))"));
    case StatusItems::ids:
      return std::move(special_use ? c.fixed("RETURN (SPECIAL-USE STATUS (MESSAGES UNSEEN UIDNEXT UIDVALIDITY))")
                                   : c.fixed("RETURN (STATUS (MESSAGES UNSEEN UIDNEXT UIDVALIDITY))"));
    case StatusItems::ids_modseq:
      return std::move(
          special_use ? c.fixed("RETURN (SPECIAL-USE STATUS (MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ))")
                      : c.fixed("RETURN (STATUS (MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ))"));
  }
  return c;
}

}  // namespace

asio::awaitable<Result<FolderListing, MailError>> list_folders(SessionLease& lease, std::string_view pattern,
                                                               std::optional<StatusItems> status) {
  imap::Client& client = *lease.session.client;
  // Dropped before the command, so that take_unsolicited below yields only what arrived since; an
  // old STATUS answer would otherwise pass for a current count.
  client.clear_unsolicited();
  auto r = co_await with_command_deadline(lease, list_command(pattern, status, lease.session.caps.special_use));
  const char* context = "Ordnerliste konnte nicht geladen werden";
  if (!r) co_return err(imap_error_with_context(r.error(), context));
  if (!r->ok()) co_return err(imap_error_with_context(imap::refusal(r->done), context));

  co_return read_listing(r->responses, client.take_unsolicited());
}

asio::awaitable<Result<std::vector<FolderInfo>, MailError>> folder_status(SessionLease& lease, bool with_ids) {
  const CapabilityFlags& caps = lease.session.caps;
  StatusItems items = status_items_for(with_ids, caps.condstore);
  std::optional<StatusItems> piggyback;
  // Left empty without LIST-STATUS: the listing then asks for no counts and the loop below sends
  // STATUS per folder.
  if (caps.list_status) piggyback = items;
  auto listing = co_await list_folders(lease, "*", piggyback);
  if (!listing) co_return err(std::move(listing.error()));

  // One record per listed folder in the same order, so index i names the same folder in infos and
  // in listing->folders.
  std::vector<FolderInfo> infos = folder_tree(listing->folders);
  for (std::size_t i = 0; i < infos.size(); ++i) {
    static const std::string kInbox = "INBOX";
    const std::string& wire = listing->folders[i].wire_name;
    // The map keeps the inbox under "INBOX", so a folder listed as "Inbox" has to be looked up by
    // that spelling.
    auto piggy = listing->status.find(is_inbox(wire) ? kInbox : wire);
    if (piggy != listing->status.end()) {
      apply_status_items(infos[i], piggy->second, with_ids);
      // Each answer is used once; were a name listed twice, the second entry would find nothing
      // here and send its own STATUS.
      listing->status.erase(piggy);
      continue;
    }
    auto r = co_await with_command_deadline(lease, status_command(wire, items));
    if (!r) {
      MailError e = imap_error_to_mail_error(r.error());
      // Without a connection no later folder can be asked; an unreadable
      // answer costs only this folder its counts.
      if (e.kind == MailErrorKind::connect || e.kind == MailErrorKind::tls) co_return err(std::move(e));
      continue;
    }
    // A refused folder stays in the result, with counts of 0 and no identifiers.
    if (!r->ok()) continue;
    apply_status_items(infos[i], status_items_of(r->responses, wire), with_ids);
  }
  co_return infos;
}

asio::awaitable<Result<ListedFolder, MailError>> find_folder(SessionLease& lease, std::string_view path) {
  // Checked before anything is sent, so a refused path costs no command.
  auto mailbox = check_folder_path(path);
  if (!mailbox) co_return err(std::move(mailbox.error()));
  auto listing = co_await list_folders(lease, *mailbox, std::nullopt);
  if (!listing) co_return err(std::move(listing.error()));
  // "*" and "%" in the path are LIST wildcards: only the exact path counts.
  std::optional<ListedFolder> found;
  // f.path is decoded, hence the comparison with the caller's path and not with *mailbox. If
  // several entries match, the last one wins.
  for (auto& f : listing->folders)
    if (f.path == path) found = std::move(f);
  if (!found) co_return err(MailError{500, MailErrorKind::server, "Ordner nicht gefunden", std::nullopt});
  co_return std::move(*found);
}

asio::awaitable<Result<nlohmann::json, MailError>> route_folders(SessionLease& lease, const nlohmann::json&,
                                                                const Account&) {
  auto infos = co_await folder_status(lease, false);
  if (!infos) co_return err(std::move(infos.error()));
  co_return folder_infos_to_json(*infos);
}

asio::awaitable<Result<nlohmann::json, MailError>> route_imapstatus(SessionLease& lease, const nlohmann::json&,
                                                                   const Account&) {
  auto infos = co_await folder_status(lease, true);
  if (!infos) co_return err(std::move(infos.error()));
  // Unlike route_folders, the list sits under a key of an object here, and its records carry the
  // identifiers.
  Json out = Json::object();
  out["folders"] = folder_infos_to_json(*infos);
  co_return out;
}

}  // namespace qdx::mail
