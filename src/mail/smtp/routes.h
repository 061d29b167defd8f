// The SMTP half of the sending routes "send" and "sendmime": the message
// built from the route body's mail and sent. What the server accepted is
// handed back, so that the caller can store the copy for the sent folder.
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
#include "mail/smtp/limits.h"

namespace qdx::mail::smtp {

// The message bytes as the server accepted them, CRLF at the end included.
asio::awaitable<Result<std::string, MailError>> run_send_route(const nlohmann::json& body, const Account& account,
                                                              SmtpLimits limits);
asio::awaitable<Result<std::string, MailError>> run_sendmime_route(const nlohmann::json& body, const Account& account,
                                                                  SmtpLimits limits);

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

}  // namespace qdx::mail::smtp
