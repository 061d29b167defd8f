// The one error record of every mail operation, its JSON form for the web
// interface, and the mapping of transport failures onto it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "net/transport_error.h"

namespace qdx::mail {

// Order and values are part of the contract with the web interface.
enum class MailErrorKind : std::uint8_t { connect, tls, auth, server, bad, unsupported };

// "connect", "tls", "auth", "server", "bad" or "unsupported".
std::string_view kind_word(MailErrorKind kind);

struct MailError {
  std::uint16_t status = 500;
  MailErrorKind kind = MailErrorKind::server;
  std::string message;
  // Set only by the back-off gate of the session layer.
  std::optional<std::uint64_t> retry_after_ms;

  friend bool operator==(const MailError&, const MailError&) = default;
};

// "Unbekannter Aufruf", 404, unsupported.
MailError unknown_route_error();
// "Fehler beim Mailserver", 500, server: an answer a reader could not take,
// whatever the reader's own words were.
MailError unreadable_answer_error();
// The text as given, 400, bad.
MailError bad_request_error(std::string_view message);
// The text as given, 500, server.
MailError server_error(std::string_view message);
// "Ungültige Zeichen in der Anfrage", 400, bad: CR or LF in an IMAP argument.
MailError invalid_characters_error();
// "Mailserver nicht erreichbar (<code>)", 502, connect.
MailError unreachable_error(std::string_view code);
// The TLS certificate message, 502, tls.
MailError tls_certificate_error();
// "Anmeldung abgelehnt – …" (401, auth); the same text for IMAP, SMTP and POP3.
MailError login_refused_error();

// {"kind","message","retryAfterMs"?,"status"}; the key is left out, never
// null, when no retry time is set.
nlohmann::json mail_error_to_json(MailError error);

// The TLS message or "Mailserver nicht erreichbar (...)" with ENOTFOUND,
// ECONNREFUSED, ETIMEDOUT or ECONNRESET; never fails.
MailError classify_io_error(const net::TransportError& error);

}  // namespace qdx::mail
