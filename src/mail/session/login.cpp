#include "mail/session/login.h"

#include "mail/session/session.h"

namespace qdx::mail {

asio::awaitable<Result<Unit, imap::Error>> imap_login(imap::Client& client, const Account& account,
                                                     imap::Duration timeout) {
  if (account.oauth) {
    // The initial response waits for the server's first continuation
    // instead of riding on the command line: not every server takes SASL-IR.
    auto r = co_await client.authenticate_xoauth2(account.user, account.pass, false, timeout);
    if (!r) co_return err(std::move(r.error()));
    co_return Unit{};
  }
  auto r = co_await client.login(account.user, account.pass, timeout);
  if (!r) co_return err(std::move(r.error()));
  co_return Unit{};
}

MailError login_error_to_mail_error(const imap::Error& error) {
  if (error.kind == imap::ErrorKind::No || error.kind == imap::ErrorKind::Bad) return login_refused_error();
  return imap_error_to_mail_error(error);
}

}  // namespace qdx::mail
