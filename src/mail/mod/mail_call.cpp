/*
 * Dispatches a mail call by its route name. Unknown names are refused before any work starts,
 * "verify" runs the IMAP check and then the SMTP one, and the other names go to the IMAP engine,
 * whose result is passed on as it is.
 */
#include "mail/mod/mail_call.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "mail/conn/session.h"

namespace qdx::mail {
namespace {

// "verify" is left out because it takes its own path. The size must match the names: a spare slot
// would hold an empty string, and an empty route would then count as served.
constexpr std::array<std::string_view, 24> kImapRoutes = {
    "raw",          "body",        "flag",         "move",         "delta",        "sizes",
    "quota",        "search",      "append",       "msgids",       "folders",      "expunge",
    "moveall",      "savedraft",   "imapstatus",   "movefolder",   "attachment",   "attachments",
    "markallread",  "deletedraft", "createfolder", "deletefolder", "renamefolder", "capabilities",
};

bool is_imap_route(std::string_view route) {
  return std::find(kImapRoutes.begin(), kImapRoutes.end(), route) != kImapRoutes.end();
}

// The SMTP half of "verify". Until the SMTP client exists the IMAP check
// alone decides.
asio::awaitable<Result<Unit, MailError>> verify_smtp(const Account&) { co_return Unit{}; }

asio::awaitable<Result<nlohmann::json, MailError>> verify(nlohmann::json body, Account account) {
  // The account is not moved here because the SMTP step still needs it. An IMAP error ends the
  // check; on success the engine's JSON is replaced by {"ok": true}.
  auto imap = co_await run_imap_route("verify", std::move(body), account);
  if (!imap) co_return err(std::move(imap.error()));
  auto smtp = co_await verify_smtp(account);
  if (!smtp) co_return err(std::move(smtp.error()));
  co_return nlohmann::json{{"ok", true}};
}

}  // namespace

bool serves_route(std::string_view route) { return route == "verify" || is_imap_route(route); }

asio::awaitable<Result<nlohmann::json, MailError>> run_mail_route(std::string route, nlohmann::json body,
                                                                 Account account) {
  if (!serves_route(route)) co_return err(unknown_route_error());
  if (route == "verify") {
    auto checked = co_await verify(std::move(body), std::move(account));
    co_return checked;
  }
  auto result = co_await run_imap_route(std::move(route), std::move(body), std::move(account));
  co_return result;
}

}  // namespace qdx::mail
