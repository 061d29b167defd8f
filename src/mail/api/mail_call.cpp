/*
 * Looks a route name up in the route table and runs it with the protocol its row names. plan_route
 * finds the row and, for IMAP work, the account's registry entry; plan_executor turns that plan
 * into a loop, and run_mail_route consumes it. The overload taking a name makes the plan itself.
 * The verifying routes test SMTP only after the incoming side has succeeded, so the first failure
 * is the one reported.
 */
#include "mail/api/mail_call.h"

#include <utility>

#include "mail/api/sent_copy.h"
#include "mail/pop3/routes.h"
#include "mail/smtp/client.h"
#include "mail/smtp/routes.h"
#include "runtime/hop.h"

namespace qdx::mail {
namespace {

// The SMTP half of "verify" and "pop3verify": a login, NOOP and QUIT.
asio::awaitable<Result<Unit, MailError>> verify_smtp(const Engine& engine, const Account& account) {
  auto tested = co_await smtp::test_smtp_connection(account, engine.smtp_limits);
  co_return tested;
}

// The initialisers are positional, so their order must stay that of ImapRoute's fields.
ImapRoute imap_route(const RouteRow& row) { return ImapRoute{row.name, row.repeatable, row.imap, row.patient}; }

// The IMAP route on its entry's loop, or through the runner's own check
// and hop when the account had none (check_account then answers).
asio::awaitable<Result<nlohmann::json, MailError>> imap_on_entry(Engine& engine, const RouteRow& row,
                                                                nlohmann::json body, Account account,
                                                                std::shared_ptr<RegistryEntry> entry) {
  if (!entry) co_return co_await run_imap_route(engine.sessions, imap_route(row), std::move(body), std::move(account));
  // Already on the entry's loop, so the route is awaited directly and no hop is spent.
  if (entry->executor.running_in_this_thread())
    co_return co_await run_imap_route(engine.sessions, imap_route(row), std::move(body), std::move(account),
                                      std::move(entry));
  // Copied out first because entry is moved within the same call below; argument order is
  // unspecified, so reading entry->executor there could meet an emptied pointer.
  rt::Executor home = entry->executor;
  co_return co_await rt::run_on(
      home, run_imap_route(engine.sessions, imap_route(row), std::move(body), std::move(account), std::move(entry)));
}

// Sent, then the copy: the answer is {"ok":true} whatever the copy did.
asio::awaitable<Result<nlohmann::json, MailError>> send_route(Engine& engine, const RouteRow& row,
                                                             nlohmann::json body, Account account) {
  Result<std::string, MailError> sent = err(MailError{});
  // The else branch takes whatever other row has the smtp kind, so a new SMTP route needs its own
  // branch here or it runs as sendmime.
  if (row.name == "send")
    sent = co_await smtp::run_send_route(body, account, engine.smtp_limits);
  else
    sent = co_await smtp::run_sendmime_route(body, account, engine.smtp_limits);
  if (!sent) co_return err(std::move(sent.error()));
  // The send routes got body as an lvalue because it is read again here; *sent holds the message
  // text that goes into the copy.
  if (auto path = sent_path(body))
    co_await store_sent_copy(engine.sessions, std::move(account), std::move(*path), std::move(*sent));
  co_return nlohmann::json{{"ok", true}};
}

}  // namespace

RoutePlan plan_route(Sessions& sessions, std::string_view route, const Account& account) {
  RoutePlan plan;
  plan.row = find_route(route);
  // A not_yet row stays in the plan but gets no entry; run_mail_route answers it like an unknown
  // route.
  if (!plan.row || plan.row->not_yet) return plan;
  bool imap = plan.row->kind == RouteKind::imap || plan.row->kind == RouteKind::verify;
  // The registry is asked only for an account that passes the check; otherwise the entry stays
  // null and the runner reports the error.
  if (imap && check_account(account)) plan.entry = sessions.entry(account);
  return plan;
}

rt::Executor plan_executor(const RoutePlan& plan) {
  return plan.entry ? plan.entry->executor : rt::next_executor();
}

asio::awaitable<Result<nlohmann::json, MailError>> run_mail_route(std::shared_ptr<Engine> engine, std::string route,
                                                                 nlohmann::json body, Account account) {
  RoutePlan plan = plan_route(engine->sessions, route, account);
  co_return co_await run_mail_route(std::move(engine), std::move(plan), std::move(body), std::move(account));
}

// The engine pointer lives in this coroutine's frame, which keeps the engine alive while the
// helpers below hold references to it across suspensions.
asio::awaitable<Result<nlohmann::json, MailError>> run_mail_route(std::shared_ptr<Engine> engine, RoutePlan plan,
                                                                 nlohmann::json body, Account account) {
  const RouteRow* row = plan.row;
  if (!row || row->not_yet) co_return err(unknown_route_error());
  switch (row->kind) {
    case RouteKind::imap: {
      auto result = co_await imap_on_entry(*engine, *row, std::move(body), std::move(account), std::move(plan.entry));
      co_return result;
    }
    case RouteKind::verify: {
      // The account is copied here, not moved, since the SMTP test below still needs it.
      auto imap = co_await imap_on_entry(*engine, *row, std::move(body), account, std::move(plan.entry));
      if (!imap) co_return err(std::move(imap.error()));
      auto smtp = co_await verify_smtp(*engine, account);
      if (!smtp) co_return err(std::move(smtp.error()));
      co_return nlohmann::json{{"ok", true}};
    }
    case RouteKind::pop3: {
      // Its own connection per call: no pool, registry or back-off.
      auto answer = co_await pop3::run_pop3_route(row->name, body, account, engine->pop3_limits);
      // A failure or a plain POP3 route returns at once. For pop3verify the POP3 answer is kept
      // and returned if SMTP passes too, whereas the verify kind answers {"ok":true}.
      if (!answer || row->name != "pop3verify") co_return answer;
      auto smtp = co_await verify_smtp(*engine, account);
      if (!smtp) co_return err(std::move(smtp.error()));
      co_return answer;
    }
    case RouteKind::smtp: {
      auto sent = co_await send_route(*engine, *row, std::move(body), std::move(account));
      co_return sent;
    }
  }
  co_return err(unknown_route_error());
}

}  // namespace qdx::mail
