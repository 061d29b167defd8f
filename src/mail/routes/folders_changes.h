// The routes that change the folder tree: createfolder, deletefolder,
// renamefolder and movefolder. Existing folders are looked up by their path
// and named on the wire as the server lists them; new names are checked and
// encoded. Subscriptions follow every change; their failures never fail a
// route. The inbox is neither deleted, renamed nor moved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/routes/folders.h"
#include "mail/session/session.h"

namespace qdx::mail {

// "Der Posteingang lässt sich nicht löschen oder umbenennen" (400) for
// INBOX in any ASCII case and for the empty path.
Result<Unit, MailError> refuse_inbox(std::string_view path);

// A folder name must not hold the hierarchy delimiter the server uses
// there: "a.b" under a "." server would silently make two folders.
// "Ungültiger Ordnername" (400).
Result<Unit, MailError> check_name_against_delimiter(std::string_view name,
                                                     const std::optional<std::string>& delimiter);

// Where a folder goes: its new path, its name there and, when it has one,
// its parent.
struct FolderPlace {
  std::string path;
  std::string name;
  std::optional<std::string> parent;
};

// Renamed in place: the same parent (the path before the folder's last
// delimiter), the new name.
FolderPlace renamed_place(const ListedFolder& folder, std::string_view name);
// Moved below `parent` (or to the top level without one), keeping its last
// name piece. The delimiter is the folder's, "/" when it has none.
// "Ein Ordner kann nicht in sich selbst verschoben werden" (400) for a
// parent that is the folder or lies below it.
Result<FolderPlace, MailError> moved_place(const ListedFolder& folder, const std::optional<std::string>& parent);

// The folders below `folder` in a listing, deepest first (longest path in
// bytes; equal lengths in listing order). None without a delimiter.
std::vector<const ListedFolder*> subfolders_deepest_first(const std::vector<ListedFolder>& listing,
                                                          const ListedFolder& folder);

// The answer of createfolder, renamefolder and movefolder: the folder's
// record with role "other" and no counts, whatever the name.
nlohmann::json new_folder_record(std::string_view path, std::string_view name,
                                 const std::optional<std::string>& parent);

// ---- on the leased session ----

// "SUBSCRIBE"/"UNSUBSCRIBE" with the server's mailbox name.
asio::awaitable<Result<Unit, MailError>> subscribe_folder(SessionLease& lease, std::string_view wire_name);
asio::awaitable<Result<Unit, MailError>> unsubscribe_folder(SessionLease& lease, std::string_view wire_name);

// Ends any selection (without expunging), RENAME old to the encoded new
// path, then moves the subscription along. A refusal answers `context`.
asio::awaitable<Result<Unit, MailError>> rename_folder(SessionLease& lease, std::string_view old_wire_name,
                                                       std::string_view new_path, std::string context);

}  // namespace qdx::mail
