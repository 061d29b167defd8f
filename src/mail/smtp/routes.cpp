/*
 * Serves two requests to send mail: one whose whole message is built from the JSON, and one that
 * brings its own finished MIME content and needs only headers around it. Both take the SMTP
 * envelope from the build and pass it with the message to the local send, which returns the text
 * as delivered. Bad input is turned down before a connection is opened. The routes are coroutines
 * that take body and account by reference, so both must live until the result has been awaited.
 */
#include "mail/smtp/routes.h"

#include <array>
#include <utility>

#include "base/ascii.h"
#include "mail/mime/builder.h"
#include "mail/smtp/client.h"
#include "mail/smtp/reply.h"
#include "mail/smtp/transport.h"

namespace qdx::mail::smtp {

namespace {

// Both bounds are inclusive and count bytes before line ends are normalized; the upper one is 40 *
// 1024 * 1024.
constexpr std::size_t kMinMimeContent = 31;
constexpr std::size_t kMaxMimeContent = 41943040;

MailError incomplete_mail() { return bad_request_error("Mail unvollständig"); }
MailError damaged_content() { return bad_request_error("Geschützter Inhalt ist beschädigt"); }

Envelope smtp_envelope(const mail::Envelope& e) { return Envelope{e.sender, e.recipients}; }

// Sends `message`; gives it back as the server accepted it.
asio::awaitable<Result<std::string, MailError>> send(const Account& account, SmtpLimits limits, Envelope envelope,
                                                    std::string message) {
  auto config = build_smtp_transport(account, limits);
  if (!config) co_return err(std::move(config.error()));
  // DATA ends the message with a line end whether it had one or not (RFC
  // 5321 4.1.1.4); the copy gets the same, so that it is what was delivered.
  if (!message.empty() && !message.ends_with("\r\n")) message += "\r\n";
  // send_message gets only a view, so the string has to stay in this coroutine until the await is
  // over and is moved out afterwards.
  auto sent = co_await send_message(std::move(*config), std::move(envelope), message);
  if (!sent) co_return err(std::move(sent.error()));
  co_return std::move(message);
}

}  // namespace

Result<OutgoingMail, MailError> read_mail_to_send(const nlohmann::json& body) {
  // A body that is no object or has no "mail" goes to the reader as JSON null, so these cases need
  // no error path of their own.
  static const nlohmann::json null_value;
  const nlohmann::json* value = &null_value;
  if (body.is_object()) {
    auto it = body.find("mail");
    if (it != body.end()) value = &*it;
  }
  auto mail = read_outgoing_mail(*value);
  if (!mail) return err(incomplete_mail());  // the reader's own text is not for the user
  // One address in any of the three lists is enough: a mail with only Bcc recipients passes.
  if (mail->to.empty() && mail->cc.empty() && mail->bcc.empty()) return err(incomplete_mail());
  return std::move(*mail);
}

Result<Unit, MailError> check_mime_content(const std::optional<std::string>& content) {
  if (!content) return err(damaged_content());
  const std::string& c = *content;
  if (c.size() < kMinMimeContent || c.size() > kMaxMimeContent) return err(damaged_content());
  static constexpr std::array<std::string_view, 4> kStarts = {
      "Content-Type: multipart/signed;",
      "Content-Type: application/pkcs7-mime;",
      "Content-Type: application/x-pkcs7-mime;",
      "Content-Type: multipart/report; report-type=disposition-notification;",
  };
  bool known = false;
  // Compared with case and from the very first byte, because this line is later joined directly to
  // the header block. "content-type: multipart/signed;" is refused, and so is a leading blank
  // line.
  for (std::string_view s : kStarts) known = known || std::string_view(c).substr(0, s.size()) == s;
  if (!known) return err(damaged_content());
  for (char ch : c) {
    auto b = static_cast<unsigned char>(ch);
    // Only tab, LF, CR and printable ASCII pass; NUL, DEL and bytes from 0x80 up, such as a UTF-8
    // umlaut, do not.
    if (!(b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E))) return err(damaged_content());
  }
  return Unit{};
}

// Leaves mime_content unset, since this build supplies only the headers and the envelope. The
// recipient lists, Bcc included, must come along because the envelope is made from the same build.
// A new field that affects the headers has to be copied here too.
OutgoingMail header_source(const OutgoingMail& mail) {
  OutgoingMail h;
  h.to = clone_address_list(mail.to);
  h.cc = clone_address_list(mail.cc);
  h.bcc = clone_address_list(mail.bcc);
  h.reply_addresses = clone_address_list(mail.reply_addresses);
  h.subject = mail.subject;
  h.in_reply_to = mail.in_reply_to;
  h.references = mail.references;
  h.message_id = mail.message_id;
  h.from = mail.from;
  h.importance = mail.importance;
  h.read_receipt = mail.read_receipt;
  h.confidential = mail.confidential;
  return h;
}

// Returns the kept lines, each with its CRLF, but not the empty line that ends a header. From
// "Subject: x", "Content-Type: text/plain;", " charset=utf-8" and "To: y" it keeps the first and
// the last: a folded line shares the fate of its field.
std::string header_block_without_content_fields(std::string_view message) {
  std::size_t end = message.find("\r\n\r\n");
  std::string_view block = end == std::string_view::npos ? message : message.substr(0, end);
  std::string out;
  out.reserve(block.size() + 2);
  bool dropping = false;
  std::size_t at = 0;
  while (at <= block.size()) {
    std::size_t next = block.find("\r\n", at);
    if (next == std::string_view::npos) next = block.size();
    std::string_view line = block.substr(at, next - at);
    at = next + 2;
    // A block that ends with CRLF leaves an empty piece behind it; written out, that would be an
    // empty line and end the header early.
    if (line.empty() && next == block.size()) break;
    bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (!continuation)
      dropping = istarts_with_ascii(line, "content-type:") || istarts_with_ascii(line, "content-transfer-encoding:");
    if (dropping) continue;
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

asio::awaitable<Result<std::string, MailError>> run_send_route(const nlohmann::json& body, const Account& account,
                                                              SmtpLimits limits) {
  auto mail = read_mail_to_send(body);
  if (!mail) co_return err(std::move(mail.error()));
  auto built = build_mime_message(*mail, account, false);
  if (!built) co_return err(std::move(built.error()));
  std::string message = serialize_message(*built);
  Envelope envelope = smtp_envelope(built->envelope);
  co_return co_await send(account, limits, std::move(envelope), std::move(message));
}

asio::awaitable<Result<std::string, MailError>> run_sendmime_route(const nlohmann::json& body, const Account& account,
                                                                  SmtpLimits limits) {
  auto mail = read_mail_to_send(body);
  if (!mail) co_return err(std::move(mail.error()));
  // Also ensures that mime_content holds a value when it is dereferenced below.
  if (auto checked = check_mime_content(mail->mime_content); !checked) co_return err(std::move(checked.error()));
  auto built = build_mime_message(header_source(*mail), account, false);
  if (!built) co_return err(std::move(built.error()));
  // The content's own first line (the Content-Type checked above) goes on
  // the header block, and its own empty line ends it. Lone CRs become CRLF
  // too: a bare CR is no line end to the server but one to some readers.
  std::string message = header_block_without_content_fields(serialize_message(*built));
  message += normalize_crlf(*mail->mime_content);
  Envelope envelope = smtp_envelope(built->envelope);
  co_return co_await send(account, limits, std::move(envelope), std::move(message));
}

}  // namespace qdx::mail::smtp
