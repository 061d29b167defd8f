// mail_diagnose: what the native mail engine offers for one account and how
// that account is doing (capabilities, IDLE watcher, back-off).
#pragma once

#include <array>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/mod/account.h"
#include "mail/mod/error.h"
#include "result.h"

namespace qdx::mail {

// The 30 route names the report lists, in its order.
extern const std::array<std::string_view, 30> kDiagnoseRoutes;

// The report {backoff, caps, idle, native, routes}. Fails only when the
// capabilities were not cached and fetching them failed.
asio::awaitable<Result<nlohmann::json, MailError>> mail_diagnose(Account account);

}  // namespace qdx::mail
