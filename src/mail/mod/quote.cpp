/*
 * Refuses line breaks first, then escapes in one pass, so that a"b becomes "a\"b" with its outer
 * quotes left bare.
 */
#include "mail/mod/quote.h"

namespace qdx::mail {

Result<std::string, MailError> quote_imap_string(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return err(invalid_characters_error());
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace qdx::mail
