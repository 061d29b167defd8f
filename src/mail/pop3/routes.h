// The POP3 routes of mail_call: "pop3verify", "pop3list" and "pop3fetch".
// Each call opens its own session and ends it before it returns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "mail/model/account.h"
#include "mail/model/error.h"
#include "mail/pop3/limits.h"
#include "mail/pop3/reply.h"

namespace qdx::mail::pop3 {

struct Pop3Session;

// Message number -> identifier.
using Pop3IdentifierMap = std::map<std::uint32_t, std::string>;

// The POP3 half of the answer; "pop3verify" still needs the SMTP check
// after it, which the caller runs. A route other than "pop3verify",
// "pop3list" and "pop3fetch" is unknown_route_error before any connection.
asio::awaitable<Result<nlohmann::json, MailError>> run_pop3_route(std::string_view route, const nlohmann::json& body,
                                                                  const Account& account,
                                                                  Pop3Limits limits = Pop3Limits::standard());

asio::awaitable<Result<std::vector<Pop3ListEntry>, MailError>> pop3_list(Pop3Session& s);
// UIDL, or header-hash identifiers ("h:" and 40 hex digits of the SHA-256
// of the TOP 0 answer) when the server refuses UIDL.
asio::awaitable<Result<Pop3IdentifierMap, MailError>> pop3_uidl(Pop3Session& s,
                                                                const std::vector<Pop3ListEntry>& entries);

// The strings of the array under `key`; anything else gives an empty list.
std::vector<std::string> read_string_list_arg(const nlohmann::json& body, std::string_view key);
// "maxBytes": 1 to 12,582,912; anything else the highest.
std::uint64_t read_max_bytes_arg(const nlohmann::json& body);
// "h:" and the first 40 hex digits of the SHA-256 of `header`.
std::string pop3_header_hash_id(std::string_view header);

}  // namespace qdx::mail::pop3
