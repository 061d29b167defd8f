/*
 * Holds the routes as constant rows and finds one by comparing names from the top. The span and
 * the pointers handed out refer to static data and stay valid for the whole run. Rows of kind smtp
 * and pop3 carry a null handler, so a caller has to look at the kind before calling it.
 */
#include "mail/routes/table.h"

#include <array>

#include "mail/routes/routes.h"

namespace qdx::mail {
namespace {

// patient keeps its default of false here; a route that needs it is written out in full, as
// "moveall" is.
constexpr RouteRow imap(std::string_view name, bool repeatable, ImapHandler handler) {
  return {name, RouteKind::imap, repeatable, handler, false};
}
constexpr RouteRow not_yet(std::string_view name, RouteKind kind, bool repeatable) {
  return {name, kind, repeatable, nullptr, true};
}

// Whether the runner may run the route once more on a fresh connection.
constexpr bool kRepeatable = true;
// A connection can die after the server has done the work but before its answer arrives. Running
// such a route again could then do the work twice, for example append one message two times.
constexpr bool kNotRepeatable = false;

// The size must change with the rows: one row too many does not compile, but one too few leaves an
// empty row at the end.
constexpr std::array<RouteRow, 30> kRoutes{{
    {"verify", RouteKind::verify, kRepeatable, route_verify, false},
    imap("folders", kRepeatable, route_folders),
    imap("imapstatus", kRepeatable, route_imapstatus),
    imap("createfolder", kNotRepeatable, route_createfolder),
    imap("deletefolder", kNotRepeatable, route_deletefolder),
    imap("movefolder", kNotRepeatable, route_movefolder),
    imap("renamefolder", kNotRepeatable, route_renamefolder),
    imap("delta", kRepeatable, route_delta),
    imap("body", kRepeatable, route_body),
    imap("attachments", kRepeatable, route_attachments),
    imap("attachment", kRepeatable, route_attachment),
    imap("raw", kRepeatable, route_raw),
    imap("flag", kRepeatable, route_flag),
    imap("expunge", kNotRepeatable, route_expunge),
    imap("markallread", kNotRepeatable, route_markallread),
    // Copying a folder of a million messages takes a server many minutes.
    {"moveall", RouteKind::imap, kNotRepeatable, route_moveall, false, true},
    imap("move", kNotRepeatable, route_move),
    imap("search", kRepeatable, route_search),
    {"send", RouteKind::smtp, kNotRepeatable, nullptr, false},
    {"sendmime", RouteKind::smtp, kNotRepeatable, nullptr, false},
    imap("savedraft", kNotRepeatable, route_savedraft),
    imap("deletedraft", kNotRepeatable, route_deletedraft),
    imap("capabilities", kNotRepeatable, route_capabilities),
    imap("append", kNotRepeatable, route_append),
    imap("msgids", kNotRepeatable, route_msgids),
    imap("sizes", kNotRepeatable, route_sizes),
    imap("quota", kNotRepeatable, route_quota),
    {"pop3verify", RouteKind::pop3, kNotRepeatable, nullptr, false},
    {"pop3list", RouteKind::pop3, kNotRepeatable, nullptr, false},
    {"pop3fetch", RouteKind::pop3, kNotRepeatable, nullptr, false},
}};

}  // namespace

std::span<const RouteRow> route_table() { return kRoutes; }

// The comparison is exact, so "Search" finds nothing and gives null.
const RouteRow* find_route(std::string_view name) {
  for (const RouteRow& r : kRoutes)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace qdx::mail
