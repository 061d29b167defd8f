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

}  // namespace qdx::mail
