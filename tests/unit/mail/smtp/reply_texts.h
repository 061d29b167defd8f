// The texts a failed send answers, as the SMTP tests expect them.
#pragma once

#include <string>

namespace qdx::test::smtp_texts {

inline const std::string kAuth =
    "Anmeldung abgelehnt – Benutzername oder Passwort prüfen (ggf. App-Passwort oder IMAP-Freigabe beim Anbieter).";
inline const std::string kTls = "Fehler beim Mailserver (TLS-Zertifikat des Postausgangsservers ungültig)";
inline const std::string kRefused = "Versand vom Mailserver abgelehnt";
inline const std::string kLater = "Mailserver lehnt den Versand vorübergehend ab";
inline std::string unreachable(const char* code) { return std::string("Mailserver nicht erreichbar (") + code + ")"; }

}  // namespace qdx::test::smtp_texts
