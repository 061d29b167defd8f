// Folder selection on a leased session. The session remembers the folder
// it last selected successfully (PooledSession::selected, the path as the
// web interface sent it), so that repeated reads of one folder on a pooled
// session send no SELECT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "mail/imap/command.h"
#include "mail/session/session.h"

namespace qdx::mail {

// Makes `path` the selected folder: "SELECT <name>", with " (CONDSTORE)"
// when the session has CONDSTORE, under the per-command limit, and gives
// what its answer reported. Skipped when the same path (byte for byte) is
// selected and `force` is false; a skipped SELECT reports nothing (every
// count 0, every optional value absent).
// "Ungültiger Ordner" (400) for a path check_folder_path refuses, with the
// selection unchanged; "Ordner <path> konnte nicht geöffnet werden" (500)
// for a refusal, after which nothing is selected.
asio::awaitable<Result<imap::MailboxState, MailError>> select_folder(SessionLease& lease, std::string_view path, bool force);

// Ends the selection before a folder is deleted, renamed or moved. Never
// CLOSE: that would expunge every \Deleted message of the selected folder
// as a side effect. With UNSELECT it sends UNSELECT; without, nothing (the
// next SELECT switches folders by itself). The selection is forgotten
// either way; nothing is sent when none is remembered.
asio::awaitable<Result<Unit, MailError>> close_folder(SessionLease& lease);

}  // namespace qdx::mail
