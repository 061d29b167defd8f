#include <array>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mail/conn/runner_hook.h"
#include "mail/conn/session.h"
#include "mail/conn/timed.h"
#include "mail/ops/frame.h"
#include "timeouts.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;
using RouteResult = Result<Json, MailError>;

std::mutex hook_mu;
route_test_hooks::ImapOp hook;

route_test_hooks::ImapOp current_op() {
  std::lock_guard lock(hook_mu);
  return hook;
}

// Read-only routes: running them again on a fresh connection cannot do
// anything twice.
bool repeatable(std::string_view route) {
  static constexpr std::array<std::string_view, 10> routes{"raw",     "body",    "flag",       "delta",      "search",
                                                           "verify",  "folders", "imapstatus", "attachment", "attachments"};
  for (auto r : routes)
    if (r == route) return true;
  return false;
}

asio::awaitable<RouteResult> run_op(SessionLease& lease, const std::string& route, const Json& body,
                                    const Account& account) {
  auto op = current_op();
  if (op) co_return co_await op(lease, route, body, account);
  co_return co_await run_imap_op(lease, route, body, account);
}

asio::awaitable<RouteResult> run_route(std::string route, Json body, Account account) {
  for (int attempt = 1;; ++attempt) {
    auto acquired = co_await acquire_session(account);
    if (!acquired) co_return err(std::move(acquired.error()));
    SessionLease lease = std::move(*acquired);

    auto finished = co_await detail::within(run_op(lease, route, body, account), timeouts().route);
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
    if (reused && attempt == 1 && repeatable(route)) continue;
    co_return std::move(result);
  }
}

}  // namespace

namespace route_test_hooks {
void set_imap_op(ImapOp op) {
  std::lock_guard lock(hook_mu);
  hook = std::move(op);
}
}  // namespace route_test_hooks

asio::awaitable<Result<nlohmann::json, MailError>> run_imap_route(std::string route, nlohmann::json body,
                                                                 Account account) {
  // On a strand of its own: the time limits race operations against timers
  // in parallel branches, which must not run on two threads at once.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  std::optional<RouteResult> out;
  co_await asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await run_route(std::move(route), std::move(body), std::move(account)));
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace qdx::mail
