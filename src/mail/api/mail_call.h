// The route dispatcher behind mail_call: which engine serves which route.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "mail/api/engine.h"
#include "mail/model/account.h"
#include "mail/model/error.h"

namespace qdx::mail {

// The route's JSON result, unchanged, or its MailError; a route it does not
// serve (compared byte for byte) is unknown_route_error(). Best called on
// the account's executor (Sessions::executor_for): an IMAP route called
// elsewhere hops there once.
asio::awaitable<Result<nlohmann::json, MailError>> run_mail_route(std::shared_ptr<Engine> engine, std::string route,
                                                                 nlohmann::json body, Account account);

}  // namespace qdx::mail
