// The one table of mail_call's routes. mail_call's dispatch, the runner's
// repeatable set and mail_diagnose's list all come from here.
#pragma once

#include <span>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/session/session.h"

namespace qdx::mail {

enum class RouteKind {
  imap,    // one IMAP route on a leased session
  verify,  // the IMAP check, then the SMTP check
  smtp,
  pop3,
};

using ImapHandler = asio::awaitable<Result<nlohmann::json, MailError>> (*)(SessionLease&, const nlohmann::json& body,
                                                                          const Account&);

struct RouteRow {
  std::string_view name;
  RouteKind kind;
  // Run once more on a fresh connection when its pooled one was dead.
  bool repeatable;
  // The IMAP work of imap and verify routes.
  ImapHandler imap;
  // Not built in this version: answers "Unbekannter Aufruf" like an
  // unknown route, but is still listed by mail_diagnose.
  bool not_yet;
  // Runs while the server keeps talking (ImapRoute::patient).
  bool patient = false;
};

// In mail_diagnose's order.
std::span<const RouteRow> route_table();
const RouteRow* find_route(std::string_view name);

}  // namespace qdx::mail
