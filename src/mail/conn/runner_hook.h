// Lets a test put its own IMAP work in place of the route table, so that
// the runner's pooling and retry rules can be driven with real traffic.
#pragma once

#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/conn/session.h"

namespace qdx::mail::route_test_hooks {

using ImapOp = std::function<asio::awaitable<Result<nlohmann::json, MailError>>(
    SessionLease&, std::string_view, const nlohmann::json&, const Account&)>;

// An empty function restores run_imap_op.
void set_imap_op(ImapOp op);

}  // namespace qdx::mail::route_test_hooks
