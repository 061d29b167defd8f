// The sending routes "send" and "sendmime": the message built from the
// route body's mail, sent over SMTP, then a copy stored in the sent folder
// with \Seen. The answer is {"ok":true} once the server accepted the data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "mail/model/account.h"
#include "mail/model/error.h"
#include "mail/model/outgoing_mail.h"
#include "mail/session/session.h"
#include "mail/smtp/limits.h"

namespace qdx::mail::smtp {

asio::awaitable<Result<nlohmann::json, MailError>> run_send_route(Sessions& sessions, const nlohmann::json& body,
                                                                 const Account& account, SmtpLimits limits);
asio::awaitable<Result<nlohmann::json, MailError>> run_sendmime_route(Sessions& sessions, const nlohmann::json& body,
                                                                     const Account& account, SmtpLimits limits);

// The mail of the route body, with at least one recipient; "Mail
// unvollständig" (400, bad) otherwise.
Result<OutgoingMail, MailError> read_mail_to_send(const nlohmann::json& body);

// sendmime's content: 31 bytes to 40 MiB, one of the four signed,
// encrypted or receipt Content-Type lines first, only TAB, LF, CR and
// 0x20-0x7E. "Geschützter Inhalt ist beschädigt" (400, bad) otherwise.
Result<Unit, MailError> check_mime_content(const std::optional<std::string>& content);
// The mail without body, HTML, attachments and content: what the built
// header block of sendmime comes from.
OutgoingMail header_source(const OutgoingMail& mail);
// The header block of a formatted message (up to its first empty line)
// without Content-Type and Content-Transfer-Encoding, folded lines
// included; each kept line ends in CRLF.
std::string header_block_without_content_fields(std::string_view message);

// The folder of "sentPath", when it is a non-empty string.
std::optional<std::string> sent_path(const nlohmann::json& body);
// APPEND of the sent message with \Seen; nothing is reported either way.
asio::awaitable<void> store_sent_copy(Sessions& sessions, const Account& account, std::string path,
                                      std::string message);

}  // namespace qdx::mail::smtp
