#include <utility>
#include <vector>

#include "mail/session/session.h"
#include "mail/model/account_key.h"
#include "runtime/hop.h"

namespace qdx::mail {

namespace {

asio::awaitable<void> log_out_pooled(std::shared_ptr<RegistryEntry> entry, std::chrono::milliseconds limit) {
  // Held across the LOGOUTs: a route finishing meanwhile waits to return
  // its session to this (already removed) entry.
  auto guard = co_await entry->pool_mu.lock();
  std::vector<PooledSession> idle = std::move(entry->pool);
  entry->pool.clear();
  for (auto& s : idle) {
    if (!s.client) continue;
    // Whatever the answer, the connection is closed afterwards.
    co_await s.client->logout(limit);
    s.client->close();
  }
  guard.unlock();
}

}  // namespace

asio::awaitable<void> forget_sessions(Sessions& sessions, const Account& account) {
  // The registry lock is long released before any traffic.
  auto entry = sessions.remove(account_key(account));
  if (!entry) co_return;
  const auto limit = sessions.limits().logout;
  if (entry->executor.running_in_this_thread()) {
    co_await log_out_pooled(std::move(entry), limit);
    co_return;
  }
  // The sessions are used only where they live.
  rt::Executor home = entry->executor;
  co_await rt::run_on(home, log_out_pooled(std::move(entry), limit));
}

}  // namespace qdx::mail
