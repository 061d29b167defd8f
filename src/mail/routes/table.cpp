#include "mail/routes/table.h"

#include <array>

#include "mail/routes/routes.h"

namespace qdx::mail {
namespace {

constexpr RouteRow imap(std::string_view name, bool repeatable, ImapHandler handler) {
  return {name, RouteKind::imap, repeatable, handler, false};
}
constexpr RouteRow not_yet(std::string_view name, RouteKind kind, bool repeatable) {
  return {name, kind, repeatable, nullptr, true};
}

constexpr bool kReadOnly = true;
constexpr bool kChanges = false;

constexpr std::array<RouteRow, 30> kRoutes{{
    {"verify", RouteKind::verify, kReadOnly, route_verify, false},
    imap("folders", kReadOnly, route_folders),
    imap("imapstatus", kReadOnly, route_imapstatus),
    imap("createfolder", kChanges, route_createfolder),
    imap("deletefolder", kChanges, route_deletefolder),
    imap("movefolder", kChanges, route_movefolder),
    imap("renamefolder", kChanges, route_renamefolder),
    imap("delta", kReadOnly, route_delta),
    imap("body", kReadOnly, route_body),
    imap("attachments", kReadOnly, route_attachments),
    imap("attachment", kReadOnly, route_attachment),
    imap("raw", kReadOnly, route_raw),
    imap("flag", kReadOnly, route_flag),
    imap("expunge", kChanges, route_expunge),
    imap("markallread", kChanges, route_markallread),
    imap("moveall", kChanges, route_moveall),
    imap("move", kChanges, route_move),
    imap("search", kReadOnly, route_search),
    {"send", RouteKind::smtp, kChanges, nullptr, false},
    {"sendmime", RouteKind::smtp, kChanges, nullptr, false},
    imap("savedraft", kChanges, route_savedraft),
    imap("deletedraft", kChanges, route_deletedraft),
    imap("capabilities", kChanges, route_capabilities),
    imap("append", kChanges, route_append),
    imap("msgids", kChanges, route_msgids),
    imap("sizes", kChanges, route_sizes),
    imap("quota", kChanges, route_quota),
    {"pop3verify", RouteKind::pop3, kChanges, nullptr, false},
    {"pop3list", RouteKind::pop3, kChanges, nullptr, false},
    {"pop3fetch", RouteKind::pop3, kChanges, nullptr, false},
}};

}  // namespace

std::span<const RouteRow> route_table() { return kRoutes; }

const RouteRow* find_route(std::string_view name) {
  for (const RouteRow& r : kRoutes)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace qdx::mail
