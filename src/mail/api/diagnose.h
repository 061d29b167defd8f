// mail_diagnose: what the native mail engine offers for one account and how
// that account is doing (capabilities, IDLE watcher, back-off).
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "mail/api/engine.h"
#include "mail/model/account.h"
#include "mail/model/error.h"

namespace qdx::mail {

// The report {backoff, caps, idle, native, routes}: every route of the
// route table, in its order. Fails only when the capabilities were not
// cached and fetching them failed.
asio::awaitable<Result<nlohmann::json, MailError>> mail_diagnose(std::shared_ptr<Engine> engine, Account account);

}  // namespace qdx::mail
