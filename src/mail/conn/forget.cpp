#include <utility>
#include <vector>

#include "mail/conn/session.h"
#include "mail/mod/account_key.h"
#include "timeouts.h"

namespace qdx::mail {

asio::awaitable<void> forget_sessions(const Account& account) {
  // The registry lock is long released before any traffic.
  auto entry = registry_remove(account_key(account));
  if (!entry) co_return;
  const auto limit = timeouts().logout;
  // Held across the LOGOUTs: a route finishing meanwhile waits to return
  // its session to this (already removed) entry.
  auto guard = co_await entry->pool_mu.lock();
  std::vector<PooledSession> sessions = std::move(entry->pool);
  entry->pool.clear();
  for (auto& s : sessions) {
    if (!s.client) continue;
    // Whatever the answer, the connection is closed afterwards.
    co_await s.client->logout(limit);
    s.client->close();
  }
  guard.unlock();
}

}  // namespace qdx::mail
