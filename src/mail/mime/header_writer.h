// Header values of outgoing mail: RFC 2047 encoded words, display names,
// folding, and the Date form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qdx::mail {

// Bytes 0x20 to 0x7E only.
bool printable_ascii(std::string_view s);
// RFC 5322 atext.
bool is_atext(char c);

// Encoded words "=?utf-8?b?...?=" (each at most 75 characters, cut only
// between characters) joined by single spaces. Ill-formed UTF-8 is
// replaced by U+FFFD first.
std::string encode_words(std::string_view text);

// An unstructured value (Subject and the like): each run of space-separated
// words that holds anything but printable ASCII (non-ASCII, CR, LF, NUL,
// other controls), a literal "=?" or a word too long for a line becomes
// encoded words; everything else is kept as it is.
std::string encode_unstructured(std::string_view value);

// A display name as an RFC 5322 phrase: atoms as they are, other printable
// ASCII as a quoted string, anything else as encoded words (the whole
// name, so that no special character is left outside them). A phrase of
// more than 900 bytes, escapes included, is encoded words too: it could
// not stand on one line of 998 bytes with the field name before it.
std::string encode_phrase(std::string_view name);

// The value folded after "Name: ": "\r\n" is put before a space (never
// one inside a quoted string when `structured`) so that lines stay within
// 78 characters where the words allow; unfolding gives the value back.
std::string fold_value(std::string_view name, std::string_view value, bool structured);

// Tokens joined by single blanks, the fold put only between two tokens
// (for mailbox lists: never inside a display name that is not encoded
// words, which some readers would keep with its line break).
std::string fold_tokens(std::string_view name, const std::vector<std::string>& tokens);

// RFC 5322 date-time in UTC: "Wed, 06 Mar 2024 14:07:09 +0000".
std::string format_mail_date(std::chrono::system_clock::time_point t);

}  // namespace qdx::mail
