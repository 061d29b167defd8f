#include <utility>

#include "mail/session/session.h"

namespace qdx::mail {

namespace {

// The short locks live in plain functions: none is held across a wait.

std::optional<MailError> backoff_answer(RegistryEntry& entry) {
  std::lock_guard lock(entry.backoff_mu);
  if (!entry.backoff) return std::nullopt;
  auto now = SteadyClock::now();
  if (now >= entry.backoff->retry_at) return std::nullopt;
  MailError e = entry.backoff->error;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(entry.backoff->retry_at - now);
  e.retry_after_ms = static_cast<std::uint64_t>(left.count() / 1'000'000);
  return e;
}

void opening_succeeded(RegistryEntry& entry, const CapabilityFlags& caps) {
  {
    std::lock_guard lock(entry.backoff_mu);
    entry.backoff.reset();
  }
  std::lock_guard lock(entry.caps_mu);
  entry.caps = caps;
}

void opening_failed(RegistryEntry& entry, const MailError& error, double backoff_scale) {
  std::lock_guard lock(entry.backoff_mu);
  std::uint32_t failures = entry.backoff ? entry.backoff->failures + 1 : 1;
  Backoff record{error, SteadyClock::now() + backoff_delay(failures, error.kind == MailErrorKind::auth, backoff_scale), failures};
  record.error.retry_after_ms.reset();
  entry.backoff = std::move(record);
}

bool counts_for_backoff(MailErrorKind kind) {
  return kind == MailErrorKind::connect || kind == MailErrorKind::tls || kind == MailErrorKind::auth;
}

// Under pool_mu.
std::optional<PooledSession> pop_pooled(RegistryEntry& entry) {
  std::optional<PooledSession> out;
  if (!entry.pool.empty()) {
    out.emplace(std::move(entry.pool.back()));
    entry.pool.pop_back();
  }
  return out;
}

asio::awaitable<std::optional<PooledSession>> take_pooled_after_wait(RegistryEntry& entry) {
  auto guard = co_await entry.pool_mu.lock();
  co_return pop_pooled(entry);
}

enum class Freshness { usable, stale, probe };

// Whether a pooled session may be used now, or only after a NOOP because it
// sat long enough for the server or a middlebox to have dropped it.
Freshness freshness(const PooledSession& s, const SessionLimits& limits) {
  if (!s.client || s.client->broken()) return Freshness::stale;
  auto now = SteadyClock::now();
  auto idle = s.last_use > now ? SteadyClock::duration::zero() : now - s.last_use;
  if (idle > limits.pool_max_idle) return Freshness::stale;
  if (idle <= limits.pool_fresh) return Freshness::usable;
  return Freshness::probe;
}

asio::awaitable<bool> answers_probe(PooledSession& s, const SessionLimits& limits) {
  // Any completion will do, NO and BAD included: the server is there.
  auto probe = co_await s.client->run("NOOP", limits.noop_probe);
  co_return probe.ok();
}

}  // namespace

asio::awaitable<Result<SessionLease, MailError>> acquire_session(Sessions& sessions, const Account& account) {
  if (auto checked = check_account(account); !checked) co_return err(std::move(checked.error()));
  co_return co_await acquire_session(sessions, account, sessions.entry(account));
}

asio::awaitable<Result<SessionLease, MailError>> acquire_session(Sessions& sessions, const Account& account,
                                                                std::shared_ptr<RegistryEntry> entry) {
  if (auto held_back = backoff_answer(*entry)) co_return err(std::move(*held_back));

  const SessionLimits limits = sessions.limits();
  std::optional<rt::Permit> permit = rt::try_permit(entry->permits);
  if (!permit) permit = co_await rt::acquire_permit(entry->permits, limits.permit_wait);
  if (!permit) co_return err(unreachable_error("ETIMEDOUT"));

  for (;;) {
    // The pool's lock is nearly always free (mail_forget holds it across
    // its LOGOUTs): taken then without a coroutine for each step.
    std::optional<PooledSession> pooled;
    if (auto guard = entry->pool_mu.try_lock())
      pooled = pop_pooled(*entry);
    else
      pooled = co_await take_pooled_after_wait(*entry);
    if (!pooled) break;
    Freshness fresh = freshness(*pooled, limits);
    bool ok = fresh == Freshness::usable;
    if (fresh == Freshness::probe) ok = co_await answers_probe(*pooled, limits);
    if (ok) co_return SessionLease{std::move(*pooled), std::move(entry), std::move(*permit), true, limits};
    // Given up: closed without LOGOUT when it goes out of scope.
  }

  auto opened = co_await open_session(account, limits);
  if (!opened) {
    if (counts_for_backoff(opened.error().kind)) opening_failed(*entry, opened.error(), limits.backoff_scale);
    co_return err(std::move(opened.error()));
  }
  opening_succeeded(*entry, opened->caps);
  co_return SessionLease{std::move(*opened), std::move(entry), std::move(*permit), false, limits};
}

asio::awaitable<void> release_session(SessionLease lease) {
  PooledSession session = std::move(lease.session);
  session.last_use = SteadyClock::now();
  // What the server said in between belongs to no later route.
  if (session.client) session.client->clear_unsolicited();
  if (auto guard = lease.entry->pool_mu.try_lock()) {
    lease.entry->pool.push_back(std::move(session));
  } else {
    auto waited = co_await lease.entry->pool_mu.lock();
    lease.entry->pool.push_back(std::move(session));
  }
  // Only now: a caller woken by the permit finds the session in the pool.
  lease.permit.reset();
  lease.entry.reset();
}

}  // namespace qdx::mail
