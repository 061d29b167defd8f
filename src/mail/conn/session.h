// The session layer: per-account registry with back-off and capability
// cache, pooled logged-in IMAP sessions, opening (TCP, TLS or STARTTLS,
// login, CAPABILITY) and the route runner.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/conn/async_sync.h"
#include "mail/imap/client.h"
#include "mail/mod/account.h"
#include "mail/mod/caps.h"
#include "mail/mod/error.h"
#include "result.h"

namespace qdx::mail {

using SteadyClock = std::chrono::steady_clock;

struct PooledSession {
  std::unique_ptr<imap::Client> client;
  std::optional<std::string> selected;  // folder selected on the connection
  SteadyClock::time_point last_use;
  CapabilityFlags caps;
};

struct Backoff {
  MailError error;
  SteadyClock::time_point retry_at;
  std::uint32_t failures = 0;
};

struct RegistryEntry {
  std::shared_ptr<AsyncSemaphore> permits = std::make_shared<AsyncSemaphore>(2);
  std::array<std::uint8_t, 32> fingerprint{};
  AsyncMutex pool_mu;
  std::vector<PooledSession> pool;  // the end is the most recently returned
  std::mutex backoff_mu;
  std::optional<Backoff> backoff;
  std::mutex caps_mu;
  std::optional<CapabilityFlags> caps;
};

// Get-or-create under the registry mutex; other credentials replace the entry.
std::shared_ptr<RegistryEntry> registry_entry(const Account& account);
// Takes the entry stored under the key out of the map, whatever its credentials.
std::shared_ptr<RegistryEntry> registry_remove(const std::string& account_key);
// The wait before the next attempt (scaled by timeouts().backoff_scale).
std::chrono::nanoseconds backoff_delay(std::uint32_t failures, bool refused_login);

struct SessionLease {
  PooledSession session;
  std::shared_ptr<RegistryEntry> entry;
  Permit permit;
  bool reused = false;
};

asio::awaitable<Result<SessionLease, MailError>> acquire_session(const Account& account);
asio::awaitable<void> release_session(SessionLease lease);

// A new logged-in session; no lock, no shared state.
asio::awaitable<Result<PooledSession, MailError>> open_session(const Account& account);

// One IMAP route of mail_call: lease, run under the route limit, pool or
// drop, and one more run for the read routes on a dead pooled session.
asio::awaitable<Result<nlohmann::json, MailError>> run_imap_route(std::string route, nlohmann::json body,
                                                                 Account account);

// The registry half of mail_forget: entry out of the map, idle sessions
// logged out (3 s each) and closed.
asio::awaitable<void> forget_sessions(const Account& account);

// The capability flags cached for the account (creates the entry if needed).
std::optional<CapabilityFlags> cached_caps(const Account& account);

MailError imap_error_to_mail_error(const imap::Error& error);
MailError imap_error_with_context(const imap::Error& error, std::string context);

}  // namespace qdx::mail
