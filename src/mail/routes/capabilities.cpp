/*
 * Answers two requests from the lease alone, with no command of their own: one turns the
 * capabilities already held by the session into JSON, the other reports a fixed success.
 */
#include "mail/routes/routes.h"

namespace qdx::mail {

asio::awaitable<Result<nlohmann::json, MailError>> route_capabilities(SessionLease& lease, const nlohmann::json&,
                                                                     const Account&) {
  co_return caps_to_json(lease.session.caps);
}

// Being leased (connected, TLS, logged in) is the check.
asio::awaitable<Result<nlohmann::json, MailError>> route_verify(SessionLease&, const nlohmann::json&,
                                                               const Account&) {
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = true;
  co_return out;
}

}  // namespace qdx::mail
