/*
 * Checks requests to change an IMAP folder tree and carries them out on a leased session. A route
 * reads its fields from the JSON body, finds the existing folder or parent through find_folder,
 * works out the new path, and then sends CREATE, DELETE or RENAME. Rename and move differ in how
 * they compute that path; both end in rename_folder and answer with new_folder_record. The
 * session's selection is shared state and has to be left before DELETE or RENAME goes out. The
 * main command decides the answer, while the results of subscription commands and of subfolder
 * deletions are dropped.
 */
#include "mail/routes/folders_changes.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "mail/routes/frame.h"
#include "mail/routes/routes.h"
#include "mail/routes/select.h"

namespace qdx::mail {
namespace {

using Json = nlohmann::json;

// Separates a server that could not be reached from one that answered with a refusal. A passed
// command deadline counts as lost too, because it is mapped to an error of kind connect.
bool lost_connection(const MailError& e) { return e.kind == MailErrorKind::connect || e.kind == MailErrorKind::tls; }

// One command that changes the tree; a refusal answers `context`.
asio::awaitable<Result<Unit, MailError>> run_change(SessionLease& lease, imap::Command command,
                                                    std::string context) {
  // Failure comes in two layers: the outer Result fails when the command did not complete, and
  // ok() is false when the server completed it with NO or BAD. Both are reported under the same
  // context.
  auto r = co_await with_command_deadline(lease, std::move(command));
  if (!r) co_return err(imap_error_with_context(r.error(), std::move(context)));
  if (!r->ok()) co_return err(imap_error_with_context(imap::refusal(r->done), std::move(context)));
  co_return Unit{};
}

// The counterpart of run_change without a context text, for SUBSCRIBE, UNSUBSCRIBE and the DELETE
// of subfolders, whose errors the routes here discard.
asio::awaitable<Result<Unit, MailError>> run_plain(SessionLease& lease, imap::Command command) {
  auto r = co_await with_command_deadline(lease, std::move(command));
  if (!r) co_return err(imap_error_to_mail_error(r.error()));
  if (!r->ok()) co_return err(imap_error_to_mail_error(imap::refusal(r->done)));
  co_return Unit{};
}

// The delimiter of the top of the hierarchy: `LIST "" ""` (RFC 3501,
// 6.3.8). Nothing when the server answers NIL (a flat namespace) or
// refuses to say.
asio::awaitable<Result<std::optional<std::string>, MailError>> top_level_delimiter(SessionLease& lease) {
  imap::Command c("LIST");
  c.quoted("").quoted("");
  auto r = co_await with_command_deadline(lease, std::move(c));
  if (!r) {
    MailError e = imap_error_to_mail_error(r.error());
    // A broken connection is passed on, since the CREATE that follows could not succeed on it
    // either. Any other error only means that the delimiter stays unknown.
    if (lost_connection(e) || r.error().breaks_connection()) co_return err(std::move(e));
    co_return std::optional<std::string>();
  }
  // Stays empty when the server refuses or sends no LIST answer. If several LIST answers arrive,
  // the last one decides; LSUB answers are passed over.
  std::optional<std::string> delimiter;
  if (r->ok())
    for (const auto& resp : r->responses)
      if (const auto* list = resp.get<imap::ListData>(); list && !list->lsub) delimiter = list->delimiter;
  co_return delimiter;
}

// Before the tree changes under it: UNSELECT or nothing, never CLOSE,
// which would expunge the selected folder's \Deleted messages. Its result
// does not matter; the selection is forgotten either way.
asio::awaitable<void> leave_selection(SessionLease& lease) {
  // Without a selection no command is sent, so callers need not check first.
  if (!lease.session.selected) co_return;
  auto closed = co_await close_folder(lease);
  (void)closed;
  lease.session.selected.reset();
}

}  // namespace

Result<Unit, MailError> refuse_inbox(std::string_view path) {
  // The whole path is compared, so "inbox" is refused while a folder below it, such as
  // "INBOX/Old", passes.
  if (path.empty() || iequals_ascii(path, "INBOX"))
    return err(bad_request_error("Der Posteingang lässt sich nicht löschen oder umbenennen"));
  return Unit{};
}

Result<Unit, MailError> check_name_against_delimiter(std::string_view name,
                                                     const std::optional<std::string>& delimiter) {
  // An empty delimiter has to be skipped: find with an empty string matches at position 0 and
  // would refuse every name. An unknown delimiter lets the name pass, which leaves the decision to
  // the server.
  if (delimiter && !delimiter->empty() && name.find(*delimiter) != std::string_view::npos)
    return err(bad_request_error("Ungültiger Ordnername"));
  return Unit{};
}

FolderPlace renamed_place(const ListedFolder& folder, std::string_view name) {
  if (folder.delimiter && !folder.delimiter->empty()) {
    // The last delimiter separates the parent from the name. With "/", renaming "Work/2023/Old" to
    // "New" gives the parent "Work/2023" and the path "Work/2023/New".
    std::size_t split = folder.path.rfind(*folder.delimiter);
    if (split != std::string::npos) {
      std::string parent = folder.path.substr(0, split);
      std::string path = parent + *folder.delimiter + std::string(name);
      return FolderPlace{std::move(path), std::string(name), std::move(parent)};
    }
  }
  // Reached for a flat namespace and for a top-level folder: the new name is then the whole path.
  return FolderPlace{std::string(name), std::string(name), std::nullopt};
}

Result<FolderPlace, MailError> moved_place(const ListedFolder& folder, const std::optional<std::string>& parent) {
  // The fallback keeps the delimiter from being empty, which the search and the prefix test below
  // rely on.
  const std::string delimiter = folder.delimiter && !folder.delimiter->empty() ? *folder.delimiter : "/";
  const std::string& path = folder.path;
  std::size_t split = path.rfind(delimiter);
  // Skips the full length of the delimiter. "A/B" yields "B", so a move below "C" gives "C/B"; a
  // path without the delimiter is itself the name.
  std::string name = split == std::string::npos ? path : path.substr(split + delimiter.size());
  if (!parent) return FolderPlace{name, name, std::nullopt};
  // The delimiter is appended before the prefix test so that only real descendants match: moving
  // "A" below "A/B" is refused, while moving it below "AB" is allowed.
  if (*parent == path || parent->starts_with(path + delimiter))
    return err(bad_request_error("Ein Ordner kann nicht in sich selbst verschoben werden"));
  return FolderPlace{*parent + delimiter + name, name, *parent};
}

// The returned pointers point into `listing`, which must outlive them and must not be changed
// while they are in use.
std::vector<const ListedFolder*> subfolders_deepest_first(const std::vector<ListedFolder>& listing,
                                                          const ListedFolder& folder) {
  std::vector<const ListedFolder*> out;
  if (!folder.delimiter || folder.delimiter->empty()) return out;
  // Ending the prefix with the delimiter keeps out the folder itself and its namesakes: for "Work"
  // the prefix "Work/" matches "Work/Q1" but not "Work2".
  const std::string prefix = folder.path + *folder.delimiter;
  for (const auto& f : listing)
    if (f.path.starts_with(prefix)) out.push_back(&f);
  // Length is enough to order by depth along a branch, because a descendant's path contains its
  // ancestor's path and more: "A/B/C" with 5 bytes comes before "A/B" with 3.
  std::stable_sort(out.begin(), out.end(),
                   [](const ListedFolder* a, const ListedFolder* b) { return a->path.size() > b->path.size(); });
  return out;
}

nlohmann::json new_folder_record(std::string_view path, std::string_view name,
                                 const std::optional<std::string>& parent) {
  // Only path, name and parent are filled in; the other fields keep their defaults. An absent
  // parent produces no "parent" key in the JSON.
  FolderInfo info;
  info.path = std::string(path);
  info.name = std::string(name);
  info.parent = parent;
  return folder_info_to_json(info);
}

asio::awaitable<Result<Unit, MailError>> subscribe_folder(SessionLease& lease, std::string_view wire_name) {
  imap::Command c("SUBSCRIBE");
  // Expects a name that is already encoded for the wire, either from a listing or from
  // check_folder_path, and not the readable path.
  c.encoded_mailbox(wire_name);
  co_return co_await run_plain(lease, std::move(c));
}

asio::awaitable<Result<Unit, MailError>> unsubscribe_folder(SessionLease& lease, std::string_view wire_name) {
  imap::Command c("UNSUBSCRIBE");
  c.encoded_mailbox(wire_name);
  co_return co_await run_plain(lease, std::move(c));
}

asio::awaitable<Result<Unit, MailError>> rename_folder(SessionLease& lease, std::string_view old_wire_name,
                                                       std::string_view new_path, std::string context) {
  // Checked before anything is sent, so an invalid new path leaves both the selection and the
  // folder as they were.
  auto encoded = check_folder_path(new_path);
  if (!encoded) co_return err(std::move(encoded.error()));
  co_await leave_selection(lease);
  imap::Command c("RENAME");
  c.encoded_mailbox(old_wire_name).encoded_mailbox(*encoded);
  auto renamed = co_await run_change(lease, std::move(c), std::move(context));
  if (!renamed) co_return err(std::move(renamed.error()));
  // The subscription moves only after RENAME has succeeded, so a refused rename keeps the old one.
  // Errors from here on are dropped, because the rename has already happened and reporting failure
  // would misstate it.
  auto unsubscribed = co_await unsubscribe_folder(lease, old_wire_name);
  (void)unsubscribed;
  auto subscribed = co_await subscribe_folder(lease, *encoded);
  (void)subscribed;
  co_return Unit{};
}

asio::awaitable<Result<nlohmann::json, MailError>> route_createfolder(SessionLease& lease, const nlohmann::json& body,
                                                                     const Account&) {
  auto raw_name = require_string(body, "name");
  if (!raw_name) co_return err(std::move(raw_name.error()));
  auto name = check_folder_name(*raw_name);
  if (!name) co_return err(std::move(name.error()));
  // A missing, empty or non-string parent counts as none and creates the folder at the top level.
  std::optional<std::string> parent = optional_string(body, "parent");

  std::string path;
  std::optional<std::string> delimiter;
  if (parent) {
    auto found = co_await find_folder(lease, *parent);
    // A dead connection is no missing folder: it keeps its own error.
    if (!found && lost_connection(found.error())) co_return err(std::move(found.error()));
    // A parent without a delimiter cannot have folders below it, so it gets the same answer as a
    // parent that was not found.
    if (!found || !found->delimiter || found->delimiter->empty())
      co_return err(server_error("Übergeordneter Ordner nicht gefunden"));
    delimiter = found->delimiter;
    path = *parent + *delimiter + *name;
  } else {
    // The path is just the name here; the delimiter is fetched only for the name check below.
    auto top = co_await top_level_delimiter(lease);
    if (!top) co_return err(std::move(top.error()));
    delimiter = std::move(*top);
    path = *name;
  }
  // check_folder_name refuses only "/", so a server that separates with "." needs this second
  // check against its own delimiter.
  auto whole = check_name_against_delimiter(*name, delimiter);
  if (!whole) co_return err(std::move(whole.error()));

  // The joined path is checked again because a valid name below a long parent can still exceed the
  // path's length limit.
  auto encoded = check_folder_path(path);
  if (!encoded) co_return err(std::move(encoded.error()));
  imap::Command create("CREATE");
  create.encoded_mailbox(*encoded);
  auto created = co_await run_change(lease, std::move(create), "Ordner konnte nicht angelegt werden");
  if (!created) co_return err(std::move(created.error()));
  auto subscribed = co_await subscribe_folder(lease, *encoded);
  (void)subscribed;
  co_return new_folder_record(path, *name, parent);
}

asio::awaitable<Result<nlohmann::json, MailError>> route_deletefolder(SessionLease& lease, const nlohmann::json& body,
                                                                     const Account&) {
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  // Refused before the first command, so a request for the inbox never reaches the server.
  auto inbox = refuse_inbox(*path);
  if (!inbox) co_return err(std::move(inbox.error()));

  auto folder = co_await find_folder(lease, *path);
  if (!folder) co_return err(std::move(folder.error()));
  // The full listing has to stay alive until the loop below is done, since `subfolders` points
  // into it.
  auto listing = co_await list_folders(lease, "*", std::nullopt);
  if (!listing) co_return err(std::move(listing.error()));
  std::vector<const ListedFolder*> subfolders = subfolders_deepest_first(listing->folders, *folder);

  co_await leave_selection(lease);
  // Deepest first, so that no folder is deleted before what lies below it.
  // A subfolder that cannot go is no reason to keep the rest.
  for (const ListedFolder* sub : subfolders) {
    auto unsubscribed = co_await unsubscribe_folder(lease, sub->wire_name);
    (void)unsubscribed;
    imap::Command del("DELETE");
    del.encoded_mailbox(sub->wire_name);
    auto deleted = co_await run_plain(lease, std::move(del));
    (void)deleted;
  }
  auto unsubscribed = co_await unsubscribe_folder(lease, folder->wire_name);
  (void)unsubscribed;
  imap::Command del("DELETE");
  del.encoded_mailbox(folder->wire_name);
  // This result alone decides whether the route reports success.
  auto deleted = co_await run_change(lease, std::move(del), "Ordner konnte nicht gelöscht werden");
  if (!deleted) co_return err(std::move(deleted.error()));
  Json out = Json::object();
  out["ok"] = true;
  co_return out;
}

asio::awaitable<Result<nlohmann::json, MailError>> route_renamefolder(SessionLease& lease, const nlohmann::json& body,
                                                                     const Account&) {
  auto raw_name = require_string(body, "name");
  if (!raw_name) co_return err(std::move(raw_name.error()));
  auto name = check_folder_name(*raw_name);
  if (!name) co_return err(std::move(name.error()));
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  auto inbox = refuse_inbox(*path);
  if (!inbox) co_return err(std::move(inbox.error()));

  auto folder = co_await find_folder(lease, *path);
  if (!folder) co_return err(std::move(folder.error()));
  // Uses the delimiter listed for this folder, so a new name cannot add a level to the hierarchy.
  auto whole = check_name_against_delimiter(*name, folder->delimiter);
  if (!whole) co_return err(std::move(whole.error()));
  FolderPlace place = renamed_place(*folder, *name);
  auto renamed = co_await rename_folder(lease, folder->wire_name, place.path, "Ordner konnte nicht umbenannt werden");
  if (!renamed) co_return err(std::move(renamed.error()));
  co_return new_folder_record(place.path, place.name, place.parent);
}

asio::awaitable<Result<nlohmann::json, MailError>> route_movefolder(SessionLease& lease, const nlohmann::json& body,
                                                                   const Account&) {
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  // Without a parent the folder moves to the top level.
  std::optional<std::string> parent = optional_string(body, "parent");
  auto inbox = refuse_inbox(*path);
  if (!inbox) co_return err(std::move(inbox.error()));

  auto folder = co_await find_folder(lease, *path);
  if (!folder) co_return err(std::move(folder.error()));
  // Refuses a move into the folder itself before RENAME is sent. The path it builds is checked and
  // encoded later, in rename_folder.
  auto place = moved_place(*folder, parent);
  if (!place) co_return err(std::move(place.error()));
  auto moved = co_await rename_folder(lease, folder->wire_name, place->path, "Ordner konnte nicht verschoben werden");
  if (!moved) co_return err(std::move(moved.error()));
  co_return new_folder_record(place->path, place->name, place->parent);
}

}  // namespace qdx::mail
