// Storing one whole message in a folder with APPEND, for the route
// "append", the drafts and the copy of a sent mail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/session/session.h"

namespace qdx::mail {

// "APPEND <mailbox> [<flags>] [<date>] {n}" and the message once the server
// asks for it. The literal is synchronising even with LITERAL+: a server
// that refuses the folder (TRYCREATE) or the size (OVERQUOTA) says so
// before a large message is on the wire, and the bytes are never sent.
// One deadline covers the command, the literal and the completion. No
// folder is selected. `flags` is a finished list ("(\Seen)"), `date` an
// INTERNALDATE ("05-Mar-2024 14:07:09 +0000"). A refusal reads as
// `context` (500); "Ungültiger Ordner" (400) before anything is sent.
// The answer is the stored message's UID when the server named it
// (APPENDUID, RFC 4315), else nothing.
asio::awaitable<Result<std::optional<std::uint32_t>, MailError>> imap_append(SessionLease& lease, std::string_view path,
                                                     std::optional<std::string_view> flags, std::string message,
                                                     std::optional<std::string_view> date, std::string context);

// The flag list of the route "append": the system flags of the first 8
// strings of `flags`, then the valid keywords among the first 20 strings
// of `keywords` (1 to 64 of A-Z a-z 0-9 & + - . _). "()" when empty.
std::string append_flag_list(const nlohmann::json& flags, const nlohmann::json& keywords);

// The message of "contentBase64": standard base64 with padding, white
// space at both ends ignored, at least one byte. Anything else: nothing.
std::optional<std::string> decode_message_content(const nlohmann::json& value);

}  // namespace qdx::mail
