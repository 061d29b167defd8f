// The mail account record that every mail command carries, its reader and
// the completeness check run before any network work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mail/model/error.h"
#include "base/result.h"

namespace qdx::mail {

struct ServerSettings {
  std::string host;
  std::uint16_t port = 0;
  // true: TLS from the first byte; false: STARTTLS (STLS) after connecting.
  bool secure = false;
};

struct Account {
  std::string user;
  // The password, or the OAuth access token when oauth is set.
  std::string pass;
  ServerSettings imap;
  ServerSettings smtp;
  std::optional<ServerSettings> pop;
  std::optional<std::string> oauth;
  std::optional<std::string> name;
  std::optional<std::string> email;
};

// Readers for Call::record: a JSON object or an array in field order; the
// error is the cause text of the argument error ("missing field `pass`").
Result<ServerSettings, std::string> read_server_settings(const nlohmann::json& v);
Result<Account, std::string> read_account(const nlohmann::json& v);

// True when the record cannot be used: host empty, over 253 bytes, or with
// white space, "/", "\" or NUL in it; or port 0.
bool check_server_settings(const ServerSettings& s);

// "Zugangsdaten unvollständig" (400, bad) unless user, pass and the servers
// are usable and oauth, when set, is "ravok" without a POP3 server.
Result<Unit, MailError> check_account(const Account& account);

}  // namespace qdx::mail
