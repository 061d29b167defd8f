/*
 * Turns errors of the IMAP client into the MailError a route answers with. I/O errors are
 * classified by code and text, while a closed connection and a timeout count as an unreachable
 * server. Refusals and unreadable answers share one general message, which imap_error_with_context
 * can replace.
 */
#include <utility>

#include "mail/session/session.h"

namespace qdx::mail {

namespace {

net::TransportError transport_error(const imap::Error& error) {
  net::TransportError t;
  if (error.io) t = net::transport_error_from_code(error.io);
  // The client's own message takes precedence over the text derived from the code.
  if (!error.message.empty()) t.text = error.message;
  // The verification result ("certificate has expired") is part of what
  // the classification reads.
  if (!error.tls_detail.empty()) t.text += ": " + error.tls_detail;
  t.tls_layer = t.tls_layer || error.tls;
  return t;
}

}  // namespace

MailError imap_error_to_mail_error(const imap::Error& error) {
  switch (error.kind) {
    case imap::ErrorKind::Io:
      return classify_io_error(transport_error(error));
    case imap::ErrorKind::Closed:
      return unreachable_error("ECONNRESET");
    case imap::ErrorKind::InvalidArgument:
      return invalid_characters_error();
    case imap::ErrorKind::Timeout:
      return unreachable_error("ETIMEDOUT");
    case imap::ErrorKind::No:
    case imap::ErrorKind::Bad:
    case imap::ErrorKind::Parse:
      break;
  }
  return MailError{500, MailErrorKind::server, "Fehler beim Mailserver", std::nullopt};
}

MailError imap_error_with_context(const imap::Error& error, std::string context) {
  MailError e = imap_error_to_mail_error(error);
  // Status and kind stay as mapped; only the wording changes.
  if (e.kind == MailErrorKind::server) e.message = std::move(context);
  return e;
}

}  // namespace qdx::mail
