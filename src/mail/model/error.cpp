/*
 * Builds the error records of the mail operations, turns them into JSON and sorts transport
 * failures into them. The factory functions fix status, kind and wording in one place, so callers
 * pass at most a text or a code. classify_io_error picks between two of these factories, looking
 * at the error text first, then the TLS mark, then the category, and at the text once more for
 * what is still undecided.
 */
#include "mail/model/error.h"

#include <cerrno>
#include <initializer_list>
#include <utility>

#include "base/ascii.h"

namespace qdx::mail {

namespace {

// Leaves the retry time unset; code that wants one has to add it to the finished record.
MailError make(std::uint16_t status, MailErrorKind kind, std::string message) {
  return MailError{status, kind, std::move(message), std::nullopt};
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string_view kind_word(MailErrorKind kind) {
  switch (kind) {
    case MailErrorKind::connect:
      return "connect";
    case MailErrorKind::tls:
      return "tls";
    case MailErrorKind::auth:
      return "auth";
    case MailErrorKind::server:
      return "server";
    case MailErrorKind::bad:
      return "bad";
    case MailErrorKind::unsupported:
      return "unsupported";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number. The switch
  // has no default, so compilers can warn when a new kind lacks its word.
  return "server";
}

MailError server_error(std::string_view message) { return make(500, MailErrorKind::server, std::string(message)); }

MailError unknown_route_error() {
  return make(404, MailErrorKind::unsupported, "Unbekannter Aufruf");
}

MailError unreadable_answer_error() { return make(500, MailErrorKind::server, "Fehler beim Mailserver"); }

MailError bad_request_error(std::string_view message) {
  return make(400, MailErrorKind::bad, std::string(message));
}

MailError invalid_characters_error() {
  return make(400, MailErrorKind::bad, "Ungültige Zeichen in der Anfrage");
}

MailError unreachable_error(std::string_view code) {
  std::string m = "Mailserver nicht erreichbar (";
  m += code;
  m += ')';
  return make(502, MailErrorKind::connect, std::move(m));
}

MailError tls_certificate_error() {
  return make(502, MailErrorKind::tls,
              "Fehler beim Mailserver (TLS-Zertifikat des Posteingangsservers ungültig)");
}

MailError login_refused_error() {
  return MailError{401, MailErrorKind::auth,
                   "Anmeldung abgelehnt – Benutzername oder Passwort prüfen (ggf. App-Passwort oder "
                   "IMAP-Freigabe beim Anbieter).",
                   std::nullopt};
}

// Taken by value so that the message can be moved into the JSON instead of copied.
nlohmann::json mail_error_to_json(MailError error) {
  // nlohmann::json keeps object keys in a std::map, so the text lists them
  // in ascending byte order as the web interface expects.
  nlohmann::json out = nlohmann::json::object();
  out["status"] = error.status;
  out["kind"] = std::string(kind_word(error.kind));
  out["message"] = std::move(error.message);
  if (error.retry_after_ms) out["retryAfterMs"] = *error.retry_after_ms;
  return out;
}

MailError classify_io_error(const net::TransportError& error) {
  using net::IoCategory;
  // Lower-casing makes the searches below ignore ASCII case, so new search words must be written
  // in lower case.
  const std::string text = to_ascii_lower(error.text);
  // Text goes before category because a failed handshake can surface as a plain reset:
  // connection_reset with the text "TLS handshake failed" gives the certificate error, not
  // ECONNRESET.
  if (contains_any(text, {"certificate", "tls", "handshake"})) return tls_certificate_error();
  if (error.tls_layer) return tls_certificate_error();
  switch (error.category) {
    case IoCategory::not_found:
    case IoCategory::address_not_available:
      return unreachable_error("ENOTFOUND");
    case IoCategory::connection_refused:
      return unreachable_error("ECONNREFUSED");
    case IoCategory::would_block:
    case IoCategory::timed_out:
      return unreachable_error("ETIMEDOUT");
    case IoCategory::connection_reset:
    case IoCategory::unexpected_eof:
    case IoCategory::host_unreachable:
    case IoCategory::network_unreachable:
    case IoCategory::network_down:
    case IoCategory::connection_aborted:
    case IoCategory::not_connected:
    case IoCategory::address_in_use:
    case IoCategory::broken_pipe:
    case IoCategory::permission_denied:
    // These categories do not decide the code yet; they leave the switch for the text check below.
    case IoCategory::other:
      break;
  }
  // Catches name lookup failures that carry no category of their own: other with "Name or service
  // not known" becomes ENOTFOUND.
  if (contains_any(text, {"dns", "resolve", "no such host", "nodename", "name or service"}))
    return unreachable_error("ENOTFOUND");
  // The fallback for whatever is left, so permission_denied or broken_pipe is reported as
  // ECONNRESET too.
  return unreachable_error("ECONNRESET");
}

}  // namespace qdx::mail
