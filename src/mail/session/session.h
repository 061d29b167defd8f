// The session layer: per-account registry with back-off and capability
// cache, pooled logged-in IMAP sessions, opening (TCP, TLS or STARTTLS,
// login, CAPABILITY) and the route runner.
#pragma once

#include <array>
#include <functional>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/imap/client.h"
#include "mail/session/limits.h"
#include "mail/model/account.h"
#include "mail/model/caps.h"
#include "mail/model/error.h"
#include "net/tls.h"
#include "runtime/async_sync.h"
#include "runtime/runtime_asio.h"
#include "base/result.h"

namespace qdx::rt {
class Limit;
}

namespace qdx::mail {

using SteadyClock = std::chrono::steady_clock;

struct PooledSession {
  std::unique_ptr<imap::Client> client;
  std::optional<std::string> selected;  // folder selected on the connection
  SteadyClock::time_point last_use;
  CapabilityFlags caps;
  SessionExtensions extensions;
  // The route limit's timer, kept from one route to the next (made by the
  // runner on the session's first route).
  std::shared_ptr<rt::Limit> route_limit = {};
};

struct Backoff {
  MailError error;
  SteadyClock::time_point retry_at;
  std::uint32_t failures = 0;
};

struct RegistryEntry {
  explicit RegistryEntry(rt::Executor ex) : executor(ex) {}
  // The loop every session of the account lives on: its routes run there,
  // so that a session's socket, timers and reader never meet two threads.
  rt::Executor executor;
  std::shared_ptr<rt::AsyncSemaphore> permits = std::make_shared<rt::AsyncSemaphore>(2);
  std::array<std::uint8_t, 32> fingerprint{};
  rt::AsyncMutex pool_mu;
  std::vector<PooledSession> pool;  // the end is the most recently returned
  std::mutex backoff_mu;
  std::optional<Backoff> backoff;
  std::mutex caps_mu;
  std::optional<CapabilityFlags> caps;
};

// The per-account registry and the limits every session of it runs under.
class Sessions {
 public:
  // Where a new account's sessions are placed; the runtime's loops in turn.
  using PickExecutor = std::function<rt::Executor()>;

  explicit Sessions(SessionLimits limits = SessionLimits::standard(), PickExecutor pick = rt::next_executor)
      : limits_(limits), pick_(std::move(pick)) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  const SessionLimits& limits() const { return limits_; }
  // Get-or-create under the registry mutex; other credentials replace the entry.
  std::shared_ptr<RegistryEntry> entry(const Account& account);
  // Takes the entry stored under the key out of the map, whatever its credentials.
  std::shared_ptr<RegistryEntry> remove(const std::string& account_key);
  // The capability flags cached for the account (creates the entry if needed).
  std::optional<CapabilityFlags> cached_caps(const Account& account);
  // The executor the account's sessions live on (its entry's; creates the
  // entry for a complete account). Run a call for the account there and
  // nothing of it hops between threads. An account check_account refuses
  // makes no entry and gets a fresh pick.
  rt::Executor executor_for(const Account& account);

 private:
  const SessionLimits limits_;
  const PickExecutor pick_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<RegistryEntry>> entries_;
};

// The wait before the next attempt, times `scale`.
std::chrono::nanoseconds backoff_delay(std::uint32_t failures, bool refused_login, double scale = 1.0);

struct SessionLease {
  PooledSession session;
  std::shared_ptr<RegistryEntry> entry;
  rt::Permit permit;
  bool reused = false;
  SessionLimits limits;
};

// Both run on the account's executor (Sessions::executor_for), as does all
// use of the lease's session in between.
asio::awaitable<Result<SessionLease, MailError>> acquire_session(Sessions& sessions, const Account& account);
// The same for an account that check_account has passed, with the entry the
// caller looked up (the runner does both once per attempt).
asio::awaitable<Result<SessionLease, MailError>> acquire_session(Sessions& sessions, const Account& account,
                                                                std::shared_ptr<RegistryEntry> entry);
asio::awaitable<void> release_session(SessionLease lease);

// A new logged-in session; no lock, no shared state.
asio::awaitable<Result<PooledSession, MailError>> open_session(const Account& account, const SessionLimits& limits);

// TLS over a connected socket for a mail server, with the failures as mail
// errors: "Ungültiger Servername" (400, bad), the TLS message, ETIMEDOUT, or
// the classified transport error.
asio::awaitable<Result<std::unique_ptr<net::TlsStream>, MailError>> tls_connect(asio::ip::tcp::socket socket,
                                                                               std::string host,
                                                                               std::chrono::milliseconds limit);

// One IMAP route as the runner sees it. A `repeatable` route runs once
// more on a fresh connection when its pooled one turned out dead. A
// `patient` one may run as long as the server keeps talking: its route
// limit counts the server's silence, not the whole run.
struct ImapRoute {
  using Run = std::function<asio::awaitable<Result<nlohmann::json, MailError>>(SessionLease&, const nlohmann::json&,
                                                                             const Account&)>;
  std::string_view name;
  bool repeatable = false;
  Run run;
  bool patient = false;
};

// One IMAP route of mail_call: lease, run under the route limit, pool or
// drop, and one more run of a repeatable route on a dead pooled session.
// Runs on the account's executor: called from elsewhere, it hops there once
// and back with the answer.
asio::awaitable<Result<nlohmann::json, MailError>> run_imap_route(Sessions& sessions, const ImapRoute& route,
                                                                 nlohmann::json body, Account account);
// The same for an account that check_account has passed, with the entry
// the caller looked up for it, called on the entry's executor: no look-up
// and no hop before the first attempt.
asio::awaitable<Result<nlohmann::json, MailError>> run_imap_route(Sessions& sessions, const ImapRoute& route,
                                                                 nlohmann::json body, Account account,
                                                                 std::shared_ptr<RegistryEntry> entry);

// The registry half of mail_forget: entry out of the map, idle sessions
// logged out and closed (on the entry's executor).
asio::awaitable<void> forget_sessions(Sessions& sessions, const Account& account);

MailError imap_error_to_mail_error(const imap::Error& error);
MailError imap_error_with_context(const imap::Error& error, std::string context);

}  // namespace qdx::mail
