// The IMAP operation frame: route table, body readers and shared checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/conn/session.h"

namespace qdx::mail {

// One route attempt on a leased session.
asio::awaitable<Result<nlohmann::json, MailError>> run_imap_op(SessionLease& lease, std::string_view route,
                                                              const nlohmann::json& body, const Account& account);

Result<std::string, MailError> require_string(const nlohmann::json& body, std::string_view key);
Result<std::uint32_t, MailError> require_uid(const nlohmann::json& body);
std::optional<std::vector<std::uint32_t>> read_uid_list(const nlohmann::json& body, std::string_view key);
std::optional<std::string> optional_string(const nlohmann::json& body, std::string_view key);
std::uint32_t optional_uid(const nlohmann::json& body);
bool optional_true(const nlohmann::json& body, std::string_view key);

Result<std::string, MailError> check_folder_path(std::string_view path);
Result<std::string, MailError> check_folder_name(std::string_view name);
bool check_message_id(std::string_view id);

// The limit of every single IMAP command of a route (timeouts().command).
imap::Duration command_deadline();
// One command (its untagged answers and its tagged completion, OK, NO or
// BAD alike) under its own deadline. A passed deadline is an imap::Error of
// kind Timeout: imap_error_to_mail_error answers it with deadline_error(),
// and a route that answers otherwise (quota: null) checks is_timeout().
asio::awaitable<Result<imap::CommandResult, imap::Error>> with_command_deadline(SessionLease& lease,
                                                                               imap::Command command);
// "Mailserver nicht erreichbar (ETIMEDOUT)", 502, connect.
MailError deadline_error();

}  // namespace qdx::mail
