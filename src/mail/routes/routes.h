// The handlers of the IMAP routes, one file per route or close group.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/session/session.h"

namespace qdx::mail {

asio::awaitable<Result<nlohmann::json, MailError>> route_capabilities(SessionLease& lease, const nlohmann::json& body,
                                                                     const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_verify(SessionLease& lease, const nlohmann::json& body,
                                                               const Account& account);

// Reading one message: body, raw, attachments, attachment.
asio::awaitable<Result<nlohmann::json, MailError>> route_body(SessionLease& lease, const nlohmann::json& body,
                                                             const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_raw(SessionLease& lease, const nlohmann::json& body,
                                                            const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_attachments(SessionLease& lease, const nlohmann::json& body,
                                                                    const Account& account);
asio::awaitable<Result<nlohmann::json, MailError>> route_attachment(SessionLease& lease, const nlohmann::json& body,
                                                                   const Account& account);

}  // namespace qdx::mail
