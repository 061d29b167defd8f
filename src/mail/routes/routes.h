// The handlers of the IMAP routes, one file per route or close group.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/session/session.h"

namespace qdx::mail {

// The handlers share one signature and take their parameters by reference. An awaitable starts
// running only when it is awaited, so the lease, the body and the account must outlive the whole
// run; a temporary body lasts long enough only if the call is awaited in the same expression.
asio::awaitable<Result<nlohmann::json, MailError>> route_capabilities(SessionLease& lease, const nlohmann::json& body,
                                                                     const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_verify(SessionLease& lease, const nlohmann::json& body,
                                                               const Account& account);

// Summaries of matches per folder (search.cpp).
asio::awaitable<Result<nlohmann::json, MailError>> route_search(SessionLease& lease, const nlohmann::json& body,
                                                               const Account& account);
// Changes of one folder since the token (delta.cpp).
asio::awaitable<Result<nlohmann::json, MailError>> route_delta(SessionLease& lease, const nlohmann::json& body,
                                                              const Account& account);
// Pages of Message-IDs and sizes (pages.cpp).
asio::awaitable<Result<nlohmann::json, MailError>> route_msgids(SessionLease& lease, const nlohmann::json& body,
                                                               const Account& account);
// Answers without a UID or a size are left out, so "sizes" can be shorter than the page that was
// asked for. A client must go on until "next" is null and not stop at a short list.
asio::awaitable<Result<nlohmann::json, MailError>> route_sizes(SessionLease& lease, const nlohmann::json& body,
                                                              const Account& account);
// Storage quota or null (quota.cpp).
asio::awaitable<Result<nlohmann::json, MailError>> route_quota(SessionLease& lease, const nlohmann::json& body,
                                                              const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_flag(SessionLease& lease, const nlohmann::json& body,
                                                             const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_markallread(SessionLease& lease, const nlohmann::json& body,
                                                                    const Account& account);
// All fields are checked before the folder is selected. Without MOVE the copy has to succeed
// before the delete step starts, so a failed copy leaves the source message unmarked. The "uid" in
// the answer is null when the server did not tell the new one; the move itself has still
// succeeded.
asio::awaitable<Result<nlohmann::json, MailError>> route_move(SessionLease& lease, const nlohmann::json& body,
                                                             const Account& account);
// Equal path and destination answer a count of 0 without any command, and so does an empty folder
// after the select. With MOVE the count is the number of messages the select reported, otherwise
// the number of UIDs the search found. In the copying case every set is copied before the first
// message is deleted.
asio::awaitable<Result<nlohmann::json, MailError>> route_moveall(SessionLease& lease, const nlohmann::json& body,
                                                                const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_expunge(SessionLease& lease, const nlohmann::json& body,
                                                                const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_append(SessionLease& lease, const nlohmann::json& body,
                                                               const Account& account);
// save_draft with the MIME builder, Bcc kept (savedraft.cpp).
asio::awaitable<Result<nlohmann::json, MailError>> route_savedraft(SessionLease& lease, const nlohmann::json& body,
                                                                  const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_deletedraft(SessionLease& lease, const nlohmann::json& body,
                                                                    const Account& account);
// Reading one message: body, raw, attachments, attachment.
asio::awaitable<Result<nlohmann::json, MailError>> route_body(SessionLease& lease, const nlohmann::json& body,
                                                             const Account& account);
// The size limit is checked twice: against the size the server reports, before the download, and
// against the content itself, since the reported size may be absent or wrong.
asio::awaitable<Result<nlohmann::json, MailError>> route_raw(SessionLease& lease, const nlohmann::json& body,
                                                            const Account& account);
// Reads only the body structure, no content. A message that gives no answer or no structure is not
// an error here; the list is then built from a null structure.
asio::awaitable<Result<nlohmann::json, MailError>> route_attachments(SessionLease& lease, const nlohmann::json& body,
                                                                    const Account& account);
// The part number is checked before the folder is selected: "1..2" is a bad request because of its
// empty group, while "1.0" is well formed but names no part and answers that the attachment is
// missing. Leading zeros are dropped, so "01.2" asks the server for 1.2.
asio::awaitable<Result<nlohmann::json, MailError>> route_attachment(SessionLease& lease, const nlohmann::json& body,
                                                                   const Account& account);
// folders.cpp, folders_changes.cpp
asio::awaitable<Result<nlohmann::json, MailError>> route_folders(SessionLease& lease, const nlohmann::json& body,
                                                                const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_imapstatus(SessionLease& lease, const nlohmann::json& body,
                                                                   const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_createfolder(SessionLease& lease, const nlohmann::json& body,
                                                                     const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_deletefolder(SessionLease& lease, const nlohmann::json& body,
                                                                     const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_movefolder(SessionLease& lease, const nlohmann::json& body,
                                                                   const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_renamefolder(SessionLease& lease, const nlohmann::json& body,
                                                                     const Account& account);

}  // namespace qdx::mail
