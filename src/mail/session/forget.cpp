#include <utility>
#include <vector>

#include "mail/session/session.h"
#include "mail/model/account_key.h"

namespace qdx::mail {

asio::awaitable<void> forget_sessions(Sessions& sessions, const Account& account) {
  // The registry lock is long released before any traffic.
  auto entry = sessions.remove(account_key(account));
  if (!entry) co_return;
  const auto limit = sessions.limits().logout;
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

}  // namespace qdx::mail
