/*
 * Gathers what the engine holds about one account into a JSON report. Capability flags come from
 * the session cache; when it has none, the "capabilities" route runs through run_mail_route and
 * the cache is read again, so a failed fetch ends the call without a report. Watcher and back-off
 * state are then read as they stand.
 */
#include "mail/api/diagnose.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "mail/model/account_key.h"
#include "mail/model/caps.h"
#include "mail/api/mail_call.h"
#include "mail/routes/table.h"

namespace qdx::mail {

namespace {

// {error, retryAfterMs} while the back-off runs; null once retry_at has
// passed, although the record stays.
nlohmann::json backoff_report(Sessions& sessions, const Account& account) {
  auto entry = sessions.entry(account);
  std::lock_guard lock(entry->backoff_mu);
  if (!entry->backoff) return nullptr;
  auto now = SteadyClock::now();
  // Equality counts as passed, so the remainder is positive and fits the unsigned cast; 2.7 ms
  // left is reported as 2.
  if (!(now < entry->backoff->retry_at)) return nullptr;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(entry->backoff->retry_at - now);
  return nlohmann::json{{"error", entry->backoff->error.message},
                        {"retryAfterMs", static_cast<std::uint64_t>(left.count())}};
}

}  // namespace

asio::awaitable<Result<nlohmann::json, MailError>> mail_diagnose(std::shared_ptr<Engine> engine, Account account) {
  std::optional<CapabilityFlags> caps = engine->sessions.cached_caps(account);
  if (!caps) {
    auto fetched = co_await run_mail_route(engine, "capabilities", nlohmann::json::object(), account);
    if (!fetched) co_return err(std::move(fetched.error()));
    // The route's own answer is dropped: the flags are taken from the cache, and defaults stand in
    // if it is still empty.
    caps = engine->sessions.cached_caps(account);
    if (!caps) caps = CapabilityFlags{};
  }
  nlohmann::json backoff = backoff_report(engine->sessions, account);

  nlohmann::json report = nlohmann::json::object();
  report["native"] = true;
  nlohmann::json routes = nlohmann::json::array();
  for (const RouteRow& r : route_table()) routes.push_back(r.name);
  report["routes"] = std::move(routes);
  report["caps"] = caps_to_json(*caps);
  report["idle"] = engine->watchers.diagnosis(short_account_id(account));
  report["backoff"] = std::move(backoff);
  co_return report;
}

}  // namespace qdx::mail
