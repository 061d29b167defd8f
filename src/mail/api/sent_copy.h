// The copy of a sent message in the sent folder ("sentPath" of the route
// body), stored with \Seen once the SMTP server has accepted the message.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/model/account.h"
#include "mail/session/session.h"

namespace qdx::mail {

// The folder of "sentPath", when it is a non-empty string.
std::optional<std::string> sent_path(const nlohmann::json& body);

// APPEND of the sent message with \Seen on a leased session, on the
// account's loop; nothing is reported either way. A lease that cannot be
// had makes no copy (the session layer keeps its back-off).
asio::awaitable<void> store_sent_copy(Sessions& sessions, Account account, std::string path, std::string message);

}  // namespace qdx::mail
