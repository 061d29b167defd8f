// The frame every IMAP route stands on: body readers, shared checks and
// the per-command deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/mime/message_ids.h"  // check_message_id
#include "mail/session/session.h"

namespace qdx::mail {

Result<std::string, MailError> require_string(const nlohmann::json& body, std::string_view key);
Result<std::uint32_t, MailError> require_uid(const nlohmann::json& body);
std::optional<std::vector<std::uint32_t>> read_uid_list(const nlohmann::json& body, std::string_view key);
std::optional<std::string> optional_string(const nlohmann::json& body, std::string_view key);
std::uint32_t optional_uid(const nlohmann::json& body);
bool optional_true(const nlohmann::json& body, std::string_view key);

Result<std::string, MailError> check_folder_path(std::string_view path);
// Whether the fetched flags hold flag, spelled as given.
bool has_flag(const imap::FetchData& f, std::string_view flag);
// {"count": count, "ok": true}
nlohmann::json ok_count(std::size_t count);
Result<std::string, MailError> check_folder_name(std::string_view name);

// One command (its untagged answers and its tagged completion, OK, NO or
// BAD alike) under the per-command limit of the lease. A passed deadline is an imap::Error of
// kind Timeout: imap_error_to_mail_error answers it with deadline_error(),
// and a route that answers otherwise (quota: null) checks is_timeout().
asio::awaitable<Result<imap::CommandResult, imap::Error>> with_command_deadline(SessionLease& lease,
                                                                               imap::Command command);
// The same with the command's large body sections handed to `sink`.
asio::awaitable<Result<imap::CommandResult, imap::Error>> with_command_deadline(SessionLease& lease,
                                                                               imap::Command command,
                                                                               imap::BodySink sink);
// The same with the limit on the server's silence instead of the whole
// command (Client::run_until_silent): for copying or moving a folder, which
// a server may work on for many minutes while it says so.
asio::awaitable<Result<imap::CommandResult, imap::Error>> with_silence_deadline(SessionLease& lease,
                                                                               imap::Command command);
// "Mailserver nicht erreichbar (ETIMEDOUT)", 502, connect.
MailError deadline_error();

}  // namespace qdx::mail
