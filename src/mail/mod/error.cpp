/*
 * Builds mail errors from a status, a kind and a message, and turns low-level I/O failures into
 * them. A failure takes two steps: an errno or error_code becomes a TransportError with text,
 * category and TLS flag, and classify_io_error then picks the final error from these three. Errors
 * built here carry no retry time; the JSON form has that key only when one is set.
 */
#include "mail/mod/error.h"

#include <cerrno>
#include <initializer_list>
#include <utility>

namespace qdx::mail {

namespace {

MailError make(std::uint16_t status, MailErrorKind kind, std::string message) {
  return MailError{status, kind, std::move(message), std::nullopt};
}

// Changes only A to Z, whatever the locale, so UTF-8 bytes stay intact. Needles compared with the
// result must be lower case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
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
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "server";
}

MailError unknown_route_error() {
  return make(404, MailErrorKind::unsupported, "Unbekannter Aufruf");
}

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

IoCategory io_category_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return IoCategory::not_found;
    case ECONNREFUSED:
      return IoCategory::connection_refused;
    case EADDRNOTAVAIL:
      return IoCategory::address_not_available;
    // Where EAGAIN and EWOULDBLOCK are the same number, a second case label would not compile,
    // hence the guard.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return IoCategory::would_block;
    case ETIMEDOUT:
      return IoCategory::timed_out;
    default:
      return IoCategory::other;
  }
}

TransportError transport_error_from_errno(int errnum) {
  return TransportError{std::system_category().message(errnum), io_category_from_errno(errnum),
                        false};
}

TransportError transport_error_from_code(const std::error_code& ec) {
  TransportError out{ec.message(), IoCategory::other, false};
  const std::error_category& cat = ec.category();
  // The value is read as an errno only for categories known to hold one; elsewhere the same number
  // means something else.
  if (cat == std::system_category() || cat == std::generic_category()) {
    out.category = io_category_from_errno(ec.value());
    return out;
  }
  // The networking library's own categories, told apart by name so that
  // this file needs none of its headers. Its resolver texts ("Host not
  // found (authoritative)") would otherwise read as a reset connection.
  std::string_view name = cat.name();
  if (name == "asio.system")  // errno values in the library's own category
    out.category = io_category_from_errno(ec.value());
  else if (name == "asio.netdb" || name == "asio.addrinfo")
    out.category = IoCategory::not_found;
  else if (name == "asio.ssl")
    out.tls_layer = true;
  // A category not matched above, such as asio.misc with its end of file, stays "other" and is
  // judged by its text alone.
  return out;
}

MailError classify_io_error(const TransportError& error) {
  const std::string text = ascii_lower(error.text);
  // The text is tested before the category, so a refused connection whose text mentions a
  // handshake counts as a TLS error.
  if (contains_any(text, {"certificate", "tls", "handshake"})) return tls_certificate_error();
  // Catches errors from the TLS library whose text has none of these words.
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
    case IoCategory::other:
      break;
  }
  // Only the category "other" gets here. "Name or service not known" gives ENOTFOUND; "Connection
  // reset by peer" matches nothing and gives ECONNRESET.
  if (contains_any(text, {"dns", "resolve", "no such host", "nodename", "name or service"}))
    return unreachable_error("ENOTFOUND");
  return unreachable_error("ECONNRESET");
}

}  // namespace qdx::mail
