#include <exception>
#include <utility>

#include "mail/session/session.h"
#include "runtime/hop.h"
#include "runtime/within.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;
using RouteResult = Result<Json, MailError>;

}  // namespace

asio::awaitable<Result<nlohmann::json, MailError>> run_imap_route(Sessions& sessions, const ImapRoute& route,
                                                                 nlohmann::json body, Account account) {
  // As acquire_session answers it; checked here so that only a complete
  // account has a home to hop to.
  if (auto checked = check_account(account); !checked) co_return err(std::move(checked.error()));
  auto entry = sessions.entry(account);
  if (!entry->executor.running_in_this_thread()) {
    rt::Executor home = entry->executor;
    // The one hop: the whole route, from the permit to the release, runs
    // where the account's sessions live.
    auto there = co_await rt::run_on(
        home, run_imap_route(sessions, route, std::move(body), std::move(account), std::move(entry)));
    co_return there;
  }
  co_return co_await run_imap_route(sessions, route, std::move(body), std::move(account), std::move(entry));
}

asio::awaitable<Result<nlohmann::json, MailError>> run_imap_route(Sessions& sessions, const ImapRoute& route,
                                                                 nlohmann::json body, Account account,
                                                                 std::shared_ptr<RegistryEntry> entry) {
  const auto limit = sessions.limits().route;
  for (int attempt = 1;; ++attempt) {
    // The second attempt is a new acquisition from the registry on: the
    // entry may have been replaced meanwhile.
    if (!entry) entry = sessions.entry(account);
    auto acquired = co_await acquire_session(sessions, account, std::move(entry));
    if (!acquired) co_return err(std::move(acquired.error()));
    SessionLease lease = std::move(*acquired);
    // Whatever the server said between routes is of no use to this one.
    if (lease.session.client) lease.session.client->clear_unsolicited();

    // Kept with the session: its timer then serves route after route.
    if (!lease.session.route_limit) {
      auto here = co_await asio::this_coro::executor;
      lease.session.route_limit = std::make_shared<rt::Limit>(here);
    }
    rt::Limit& route_limit = *lease.session.route_limit;

    std::optional<RouteResult> finished;
    bool threw = false;
    try {
      if (route.patient && lease.session.client) {
        const imap::Client* client = lease.session.client.get();
        finished = co_await route_limit.within_quiet(route.run(lease, body, account), limit,
                                                     [client] { return client->last_input(); });
      } else {
        finished = co_await route_limit.within(route.run(lease, body, account), limit);
      }
    } catch (const std::exception&) {
      // A reader that threw over what the server sent: an unreadable
      // answer, so the route fails with the server error's own text, never
      // the exception's, and the session, whose state is unknown now, is
      // closed rather than pooled.
      threw = true;
    }
    if (threw) {
      SessionLease dropped = std::move(lease);
      co_return err(unreadable_answer_error());
    }
    RouteResult result = finished ? std::move(*finished) : RouteResult(err(unreachable_error("ETIMEDOUT")));
    if (result) {
      co_await release_session(std::move(lease));
      co_return std::move(result);
    }
    MailErrorKind kind = result.error().kind;
    if (kind != MailErrorKind::connect && kind != MailErrorKind::tls) {
      // The connection is in order; the next route selects again.
      lease.session.selected.reset();
      co_await release_session(std::move(lease));
      co_return std::move(result);
    }
    bool reused = lease.reused;
    {
      // Closed without LOGOUT; the permit goes back before the next try.
      SessionLease dropped = std::move(lease);
    }
    if (reused && attempt == 1 && route.repeatable) continue;
    co_return std::move(result);
  }
}

}  // namespace qdx::mail
