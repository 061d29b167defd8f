// The account's folders as the web interface sees them: the LIST answer
// decoded, one role per folder (inbox, sent, drafts, trash, junk, archive,
// other) with its German display name, each folder's parent and counts.
// Used by the routes folders and imapstatus and, through find_folder, by the
// routes that change folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/imap/response.h"
#include "mail/session/session.h"

namespace qdx::mail {

enum class FolderRole : std::uint8_t { inbox, sent, drafts, trash, junk, archive, other };

// "inbox", ..., "other".
std::string_view role_word(FolderRole role);
// "Posteingang", "Gesendete Elemente", ...; empty for other.
std::string_view role_display_name(FolderRole role);

// One mailbox of a LIST answer that can be opened.
struct ListedFolder {
  std::string path;       // decoded from modified UTF-7: how the web interface names it
  std::string wire_name;  // as the server sent it: every later command uses this
  std::optional<std::string> delimiter;  // NIL: absent
  std::optional<FolderRole> special_use;
};

// Untagged STATUS answers by mailbox name as the server wrote it (INBOX in
// any case is kept as "INBOX"); a later answer replaces an earlier one.
using StatusMap = std::unordered_map<std::string, std::vector<imap::StatusItem>>;

struct FolderListing {
  std::vector<ListedFolder> folders;  // in the server's order
  StatusMap status;
};

struct FolderInfo {
  std::string path;
  std::string name;
  FolderRole role = FolderRole::other;
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  std::optional<std::string> parent;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::string> modseq;  // decimal digits: 64 bits do not fit a JSON double
};

// What the listing asks of every folder.
enum class StatusItems : std::uint8_t {
  counts,      // MESSAGES UNSEEN
  ids,         // ... UIDNEXT UIDVALIDITY
  ids_modseq,  // ... HIGHESTMODSEQ (CONDSTORE servers only)
};
StatusItems status_items_for(bool with_ids, bool condstore);
std::string_view status_items_text(StatusItems items);

// ---- pure steps of the listing ----

// The role of the first special-use attribute (RFC 6154) among `attributes`.
std::optional<FolderRole> special_use_role(const std::vector<std::string>& attributes);
// The folder of one LIST answer; nothing for LSUB, \Noselect and \NonExistent.
std::optional<ListedFolder> listed_folder(imap::ListData list);
// The role a folder name is known by ("Papierkorb", "Sent Items", ...),
// after trimming and Unicode lower-casing.
std::optional<FolderRole> known_folder_role(std::string_view name);
// One role per folder, in list order; each of the six roles goes to at most
// one folder: the inbox and special-use folders first, then known names.
std::vector<FolderRole> assign_roles(const std::vector<ListedFolder>& folders);
// Path, name, role and parent of each folder (counts 0, no identifiers).
std::vector<FolderInfo> folder_tree(const std::vector<ListedFolder>& folders);
// MESSAGES, UNSEEN and, with `with_ids`, UIDNEXT, UIDVALIDITY, HIGHESTMODSEQ
// into the record, in order; a later item overrides an earlier one.
void apply_status_items(FolderInfo& info, const std::vector<imap::StatusItem>& items, bool with_ids);
// The items of the STATUS answers of one STATUS command: those naming the
// mailbox, or all of them when none does (a server that spells the name
// otherwise than it listed it).
std::vector<imap::StatusItem> status_items_of(const std::vector<imap::Response>& responses,
                                              std::string_view wire_name);

// The listing of a LIST command's answers: its listed folders in order
// (listed_folder) and every untagged STATUS answer, those of `unsolicited`
// (what the client held back for no command) after them. Takes the
// answers' texts.
FolderListing read_listing(std::vector<imap::Response>& responses, std::vector<imap::Response> unsolicited = {});

// INBOX in any case.
bool is_inbox(std::string_view path);

nlohmann::json folder_info_to_json(const FolderInfo& info);
nlohmann::json folder_infos_to_json(const std::vector<FolderInfo>& infos);

// ---- on the leased session ----

// "LIST "" <pattern>" with the pattern quoted, plus "RETURN (STATUS (...))"
// when `status` is given ("RETURN (SPECIAL-USE STATUS (...))" on servers
// with SPECIAL-USE). Refused: "Ordnerliste konnte nicht geladen
// werden" (500); the deadline: ETIMEDOUT (502).
asio::awaitable<Result<FolderListing, MailError>> list_folders(SessionLease& lease, std::string_view pattern,
                                                               std::optional<StatusItems> status);

// Every folder with role, name, parent and counts; the identifiers too with
// `with_ids`. With LIST-STATUS one command; otherwise one STATUS per folder.
asio::awaitable<Result<std::vector<FolderInfo>, MailError>> folder_status(SessionLease& lease, bool with_ids);

// The listed folder of exactly this path (byte for byte): "Ordner nicht
// gefunden" (500) when the server lists none, "Ungültiger Ordner" (400) for
// a path check_folder_path refuses.
asio::awaitable<Result<ListedFolder, MailError>> find_folder(SessionLease& lease, std::string_view path);

}  // namespace qdx::mail
