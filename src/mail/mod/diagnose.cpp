/*
 * Gathers a JSON report on one account: the fixed route list, its capability flags, the state of
 * its watcher and any running back-off. The flags come from the cache; on a miss they are fetched
 * once through the route dispatcher and the cache is read again. If that fetch fails, its error is
 * returned and no report is built.
 */
#include "mail/mod/diagnose.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "mail/conn/session.h"
#include "mail/idle/watcher.h"
#include "mail/mod/account_key.h"
#include "mail/mod/caps.h"
#include "mail/mod/mail_call.h"

namespace qdx::mail {

const std::array<std::string_view, 30> kDiagnoseRoutes = {
    "verify",      "folders", "imapstatus", "createfolder", "deletefolder", "movefolder",
    "renamefolder", "delta",  "body",       "attachments",  "attachment",   "raw",
    "flag",        "expunge", "markallread", "moveall",     "move",         "search",
    "send",        "sendmime", "savedraft", "deletedraft",  "capabilities", "append",
    "msgids",      "sizes",   "quota",      "pop3verify",   "pop3list",     "pop3fetch",
};

namespace {

// {error, retryAfterMs} while the back-off runs; null once retry_at has
// passed, although the record stays.
nlohmann::json backoff_report(const Account& account) {
  auto entry = registry_entry(account);
  std::lock_guard lock(entry->backoff_mu);
  if (!entry->backoff) return nullptr;
  auto now = SteadyClock::now();
  if (!(now < entry->backoff->retry_at)) return nullptr;
  // Positive after the check above, so the later cast to unsigned keeps the value. Fractions are
  // cut: 1500.7 ms gives 1500, less than 1 ms gives 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(entry->backoff->retry_at - now);
  return nlohmann::json{{"error", entry->backoff->error.message},
                        {"retryAfterMs", static_cast<std::uint64_t>(left.count())}};
}

}  // namespace

asio::awaitable<Result<nlohmann::json, MailError>> mail_diagnose(Account account) {
  std::optional<CapabilityFlags> caps = cached_caps(account);
  if (!caps) {
    auto fetched = co_await run_mail_route("capabilities", nlohmann::json::object(), account);
    if (!fetched) co_return err(std::move(fetched.error()));
    // The route's own result is not used; the flags are read from the cache, and default flags
    // stand in when it still has none.
    caps = cached_caps(account);
    if (!caps) caps = CapabilityFlags{};
  }
  // Read after the fetch, which may have suspended for a while, so that the remaining time is
  // current.
  nlohmann::json backoff = backoff_report(account);

  nlohmann::json report = nlohmann::json::object();
  report["native"] = true;
  nlohmann::json routes = nlohmann::json::array();
  for (std::string_view r : kDiagnoseRoutes) routes.push_back(r);
  report["routes"] = std::move(routes);
  report["caps"] = caps_to_json(*caps);
  report["idle"] = watcher_diagnosis(short_account_id(account));
  report["backoff"] = std::move(backoff);
  co_return report;
}

}  // namespace qdx::mail
