// The route dispatcher behind mail_call: which engine serves which route.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "mail/api/engine.h"
#include "mail/model/account.h"
#include "mail/model/error.h"
#include "mail/routes/table.h"

namespace qdx::mail {

// A route looked up once: its row (none for a route the table does not
// serve) and, for an IMAP route of an account check_account passes, the
// account's registry entry, whose loop the route runs on.
struct RoutePlan {
  const RouteRow* row = nullptr;
  std::shared_ptr<RegistryEntry> entry;
};
RoutePlan plan_route(Sessions& sessions, std::string_view route, const Account& account);
// Where the planned route is best run: its entry's loop, else any.
rt::Executor plan_executor(const RoutePlan& plan);

// The route's JSON result, unchanged, or its MailError; a route it does not
// serve (compared byte for byte) is unknown_route_error(). Best called on
// plan_executor: an IMAP route called elsewhere hops there once.
asio::awaitable<Result<nlohmann::json, MailError>> run_mail_route(std::shared_ptr<Engine> engine, RoutePlan plan,
                                                                 nlohmann::json body, Account account);
asio::awaitable<Result<nlohmann::json, MailError>> run_mail_route(std::shared_ptr<Engine> engine, std::string route,
                                                                 nlohmann::json body, Account account);

}  // namespace qdx::mail
