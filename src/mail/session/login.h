// Logging in a freshly connected IMAP client: LOGIN with the password, or
// XOAUTH2 with the access token for OAuth accounts.
#pragma once

#include <asio/awaitable.hpp>

#include "mail/imap/client.h"
#include "mail/model/account.h"
#include "mail/model/error.h"
#include "base/result.h"

namespace qdx::mail {

// One exchange within `timeout`; no look at the server's capabilities and
// no fallback from one mechanism to the other.
asio::awaitable<Result<Unit, imap::Error>> imap_login(imap::Client& client, const Account& account,
                                                     imap::Duration timeout);

// A tagged NO or BAD is the refused login; everything else maps as any
// IMAP client error.
MailError login_error_to_mail_error(const imap::Error& error);

}  // namespace qdx::mail
