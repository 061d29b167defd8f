// The route dispatcher behind mail_call: which engine serves which route.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/mod/account.h"
#include "mail/mod/error.h"
#include "result.h"

namespace qdx::mail {

// The route's JSON result, unchanged, or its MailError; a route it does not
// serve (compared byte for byte) is unknown_route_error().
asio::awaitable<Result<nlohmann::json, MailError>> run_mail_route(std::string route, nlohmann::json body,
                                                                 Account account);

// Whether run_mail_route serves the route (exact comparison).
bool serves_route(std::string_view route);

}  // namespace qdx::mail
