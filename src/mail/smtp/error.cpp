/*
 * Builds SmtpError values from server replies, transport failures and timeouts, and maps them to
 * the MailError with the German text for the user. The builders put the kind's description first
 * in the text and the cause after it. classify_smtp_error later searches that same text, so the
 * wording of descriptions and causes helps to choose the message.
 */
#include "mail/smtp/error.h"

#include <fmt/format.h>

#include <initializer_list>

#include "base/ascii.h"

namespace qdx::mail::smtp {

namespace {

// Compares with case; the caller lowers the text first, so the words must be given in lower case.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

MailError outgoing_tls_error() {
  return MailError{502, MailErrorKind::tls, "Fehler beim Mailserver (TLS-Zertifikat des Postausgangsservers ungültig)",
                   std::nullopt};
}

MailError refused_by_server() {
  return MailError{500, MailErrorKind::server, "Versand vom Mailserver abgelehnt", std::nullopt};
}

}  // namespace

std::string_view kind_description(SmtpErrorKind kind) {
  switch (kind) {
    case SmtpErrorKind::transient:
      return "transient error";
    case SmtpErrorKind::permanent:
      return "permanent error";
    case SmtpErrorKind::response:
      return "response error";
    case SmtpErrorKind::client:
      return "internal client error";
    case SmtpErrorKind::connection:
      return "Connection error";
    case SmtpErrorKind::network:
      return "network error";
    case SmtpErrorKind::tls:
      return "tls error";
    case SmtpErrorKind::shutdown:
      return "transport has been shut down";
  }
  // Reached only when kind holds a value that is no enumerator.
  return "network error";
}

SmtpError make_error(SmtpErrorKind kind, std::string_view cause, std::optional<net::IoCategory> io) {
  SmtpError e;
  e.kind = kind;
  e.text = std::string(kind_description(kind));
  if (!cause.empty()) e.text += fmt::format(": {}", cause);
  e.io = io;
  return e;
}

// Expects a 4xx or 5xx reply: any code below 500 is labelled transient, even a 250. wrong_reply
// keeps positive replies away from here.
SmtpError reply_error(const Reply& reply) {
  SmtpError e;
  e.kind = reply.code >= 500 ? SmtpErrorKind::permanent : SmtpErrorKind::transient;
  e.code = reply.code;
  e.text = fmt::format("{} ({})", kind_description(e.kind), reply.code);
  std::string text = reply.text();
  if (!text.empty()) e.text += fmt::format(": {}", text);
  return e;
}

SmtpError wrong_reply(const Reply& reply) {
  if (!reply.positive()) return reply_error(reply);
  return make_error(SmtpErrorKind::response, fmt::format("unexpected reply ({})", reply.code));
}

SmtpError transport_failure(SmtpErrorKind kind, const net::TransportError& t) {
  if (t.tls_layer) return make_error(SmtpErrorKind::tls, t.text, t.category);
  return make_error(kind, t.text, t.category);
}

// classify_smtp_error reports ETIMEDOUT because of this category, not because of the words in the
// text.
SmtpError timed_out(SmtpErrorKind kind, std::string_view what) {
  return make_error(kind, fmt::format("{}: timed out", what), net::IoCategory::timed_out);
}

MailError classify_smtp_error(const SmtpError& error) {
  const bool reply = error.kind == SmtpErrorKind::transient || error.kind == SmtpErrorKind::permanent;
  const std::string text = to_ascii_lower(error.text);
  // Must come before the test for permanent errors, or a 535 would be shown as a refused message
  // instead of a refused login.
  if (reply && error.code && (*error.code == 535 || *error.code == 534 || *error.code == 530))
    return login_refused_error();
  if (contains_any(text, {"authentication", "credentials"})) return login_refused_error();
  if (error.kind == SmtpErrorKind::tls || contains_any(text, {"certificate"})) return outgoing_tls_error();
  if (error.io && *error.io == net::IoCategory::timed_out) return unreachable_error("ETIMEDOUT");
  // Comes before the search for "refused": a 550 with the text "relaying refused" is the server's
  // decision, not a refused TCP connection.
  if (error.kind == SmtpErrorKind::permanent || error.kind == SmtpErrorKind::client) return refused_by_server();
  if (contains_any(text, {"refused"})) return unreachable_error("ECONNREFUSED");
  if (contains_any(text, {"dns", "resolve", "no such host"})) return unreachable_error("ENOTFOUND");
  // Response, connection, network and shutdown errors end here at the latest; only a transient
  // reply such as 451 goes on to the last line.
  if (error.kind != SmtpErrorKind::transient) return unreachable_error("ECONNRESET");
  return MailError{500, MailErrorKind::server, "Mailserver lehnt den Versand vorübergehend ab", std::nullopt};
}

}  // namespace qdx::mail::smtp
