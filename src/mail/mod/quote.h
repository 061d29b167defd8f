// IMAP quoted strings for user names, passwords, folder names and
// Message-IDs.
#pragma once

#include <string>
#include <string_view>

#include "mail/mod/error.h"
#include "result.h"

namespace qdx::mail {

// A double quote, the text with every backslash and double quote preceded
// by a backslash, a double quote. CR or LF would end the command line and
// let the text inject commands, so such a text gives
// "Ungültige Zeichen in der Anfrage" (400, bad).
Result<std::string, MailError> quote_imap_string(std::string_view text);

inline Result<std::string, MailError> imap_quote(std::string_view text) {
  return quote_imap_string(text);
}

}  // namespace qdx::mail
