#include "mail/api/mail_call.h"

#include <utility>

#include "mail/pop3/routes.h"
#include "mail/routes/table.h"
#include "mail/smtp/client.h"
#include "mail/smtp/routes.h"

namespace qdx::mail {
namespace {

// The SMTP half of "verify" and "pop3verify": a login, NOOP and QUIT.
asio::awaitable<Result<Unit, MailError>> verify_smtp(const Engine& engine, const Account& account) {
  auto tested = co_await smtp::test_smtp_connection(account, engine.smtp_limits);
  co_return tested;
}

ImapRoute imap_route(const RouteRow& row) { return ImapRoute{row.name, row.repeatable, row.imap}; }

}  // namespace

asio::awaitable<Result<nlohmann::json, MailError>> run_mail_route(std::shared_ptr<Engine> engine, std::string route,
                                                                 nlohmann::json body, Account account) {
  const RouteRow* row = find_route(route);
  if (!row || row->not_yet) co_return err(unknown_route_error());
  switch (row->kind) {
    case RouteKind::imap: {
      auto result = co_await run_imap_route(engine->sessions, imap_route(*row), std::move(body), std::move(account));
      co_return result;
    }
    case RouteKind::verify: {
      auto imap = co_await run_imap_route(engine->sessions, imap_route(*row), std::move(body), account);
      if (!imap) co_return err(std::move(imap.error()));
      auto smtp = co_await verify_smtp(*engine, account);
      if (!smtp) co_return err(std::move(smtp.error()));
      co_return nlohmann::json{{"ok", true}};
    }
    case RouteKind::pop3: {
      // Its own connection per call: no pool, registry or back-off.
      auto pop3 = co_await run_pop3_route(row->name, body, account, engine->pop3_limits);
      if (!pop3 || row->name != "pop3verify") co_return pop3;
      auto smtp = co_await verify_smtp(*engine, account);
      if (!smtp) co_return err(std::move(smtp.error()));
      co_return pop3;
    }
    case RouteKind::smtp: {
      if (row->name == "send") {
        auto sent = co_await smtp::run_send_route(engine->sessions, body, account, engine->smtp_limits);
        co_return sent;
      }
      auto sent = co_await smtp::run_sendmime_route(engine->sessions, body, account, engine->smtp_limits);
      co_return sent;
    }
  }
  co_return err(unknown_route_error());
}

}  // namespace qdx::mail
