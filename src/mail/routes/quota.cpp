/*
 * Asks the server for the quota of INBOX, gathers the QUOTA answers, picks the first storage
 * resource among them and turns its numbers from KiB into bytes. A missing value travels as an
 * empty optional through the helpers and becomes JSON null only in the route.
 */
#include "mail/routes/quota.h"

#include <limits>
#include <utility>
#include <vector>

#include "mail/routes/frame.h"
#include "mail/routes/routes.h"

namespace qdx::mail {

namespace {

std::uint64_t kib_to_bytes(std::uint64_t kib) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The limit is divided before anything is multiplied, so the test itself cannot overflow: 2^54 -
  // 1 KiB still fits, 2^54 KiB gives the maximum.
  return kib > kMax / 1024 ? kMax : kib * 1024;
}

}  // namespace

std::optional<imap::QuotaResource> first_storage_quota(std::span<const imap::QuotaData> quotas) {
  for (const auto& q : quotas)
    for (const auto& r : q.resources)
      if (r.name == "STORAGE") return r;
  return std::nullopt;
}

std::optional<nlohmann::json> quota_to_json(const std::optional<imap::QuotaResource>& storage) {
  if (!storage) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  out["usedBytes"] = kib_to_bytes(storage->usage);
  out["limitBytes"] = kib_to_bytes(storage->limit);
  return out;
}

// Every failure, the deadline included, answers null: the quota is a
// nicety of the status bar, never a reason for an error.
asio::awaitable<Result<nlohmann::json, MailError>> route_quota(SessionLease& lease, const nlohmann::json&,
                                                              const Account&) {
  imap::Command command("GETQUOTAROOT");
  command.quoted("INBOX");
  auto r = co_await with_command_deadline(lease, std::move(command));
  // A failed command and a completed one whose status is not OK end alike, in null.
  if (!r || !r->ok()) co_return nlohmann::json(nullptr);
  std::vector<imap::QuotaData> quotas;
  // One command can bring several QUOTA answers, one per quota root; other responses are passed
  // over.
  for (auto& resp : r->responses)
    if (auto* q = resp.get<imap::QuotaData>()) quotas.push_back(std::move(*q));
  co_return quota_to_json(first_storage_quota(quotas)).value_or(nlohmann::json(nullptr));
}

}  // namespace qdx::mail
