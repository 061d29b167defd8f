// The names under which the mail engine knows an account: the registry key
// and the short id shown to the web interface.
#pragma once

#include <string>
#include <string_view>

#include "mail/model/account.h"

namespace qdx::mail {

// Full Unicode default lower-case mapping, independent of the locale: one
// character may become several (U+0130 gives "i" and U+0307) and a capital
// sigma at the end of a word becomes a final sigma. Bytes that are not
// UTF-8 are kept as they are.
std::string unicode_lowercase(std::string_view text);

// Lower-cased user, NUL, lower-cased IMAP host, NUL, IMAP port in decimal.
std::string account_key(const Account& account);

// The first 8 bytes of the SHA-256 of the account key as 16 lower-case hex
// digits.
std::string short_account_id(const Account& account);

}  // namespace qdx::mail
