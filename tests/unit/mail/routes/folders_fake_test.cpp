// The folder routes against the scripted fake server: the exact commands
// they send and what they make of odd answers (names as literals, NIL
// delimiters, invalid modified UTF-7, 64-bit HIGHESTMODSEQ, duplicate
// special-use marks, refusals, silence, a lost connection).
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mail/routes/table.h"
#include "support/fake_server.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using qdx::test::FakeServer;

// State a row gives the session before its route runs; run_route spreads it over capability flags,
// extensions, limits and the session itself. The defaults describe a server with UNSELECT and
// without LIST-STATUS, CONDSTORE or SPECIAL-USE, with nothing selected. Field order matters: the
// constants below fill the first two fields by position, and the designated initializers in the
// rows must follow declaration order, so a field inserted at the front would silently shift the
// meaning of kListStatus.
struct FakeSession {
  // Decides the shape of the listing dialogue: with it a single LIST ... RETURN (STATUS ...) is
  // expected, without it a plain LIST followed by one STATUS for each selectable folder.
  bool list_status = false;
  // Adds HIGHESTMODSEQ to what imapstatus asks for. Without it the "modseq" key is absent from the
  // answer, not zero.
  bool condstore = false;
  // Travels in SessionExtensions, not in the capability flags. As it defaults to true, a row that
  // sets `selected` and reaches the change of the tree must script an UNSELECT, unless it turns
  // this off.
  bool unselect = true;
  // Mailbox the session believes to be selected when the route starts. Empty means there is
  // nothing to end, so the script must then hold no UNSELECT.
  std::optional<std::string> selected;
  // Time limit for a command. The rows about silence lower it to 300ms against a scripted pause of
  // 1500, so the limit runs out long before the server would go on; the default of 3s leaves
  // ordinary rows ample time.
  std::chrono::milliseconds command = 3s;
  // Puts SPECIAL-USE in front of STATUS in the RETURN list. It stands last so that the positional
  // initializers of the first two fields stay valid.
  bool special_use = false;
};

struct ListOutcome {
  // A third form, "no handler", comes from run_route when the route cannot be run; it starts with
  // neither prefix, so play skips its selection check for it.
  std::string answer;  // "ok <json>" or "err <status> <kind> <message>"
  // Empty both when the route ended a selection and when there was none to begin with, so it tells
  // something about UNSELECT handling mainly in rows that set FakeSession::selected.
  std::optional<std::string> selected_after;
};

// Flattens success and failure into one line, so that a row can state its whole expectation as a
// string. dump() writes compact JSON with object keys in alphabetical order, because the default
// nlohmann object is a sorted map; expected texts must therefore have "name" before "parent"
// before "path", whatever order the route sets them in. Umlauts stay plain UTF-8, as dump() does
// not escape them by default.
std::string show(const Result<Json, MailError>& r) {
  if (r) return "ok " + r->dump();
  // Status, kind and message are all compared. A refused name gives "err 400 bad Ungültiger
  // Ordnername", so changing the wording of a message breaks rows just as a changed status does.
  return "err " + std::to_string(r.error().status) + " " + std::string(kind_word(r.error().kind)) + " " +
         r.error().message;
}

// One route through the route table on a session connected to `srv`.
ListOutcome run_route(FakeServer& srv, std::string_view route, const Json& body, const FakeSession& s) {
  const RouteRow* row = find_route(route);
  // A mistyped route name or a row without an IMAP handler ends here, before any connection, and
  // shows up in play as a wrong answer instead of a null dereference.
  if (!row || !row->imap) return {"no handler", std::nullopt};
  // The capabilities are set by hand from the row. The scripts therefore hold no CAPABILITY
  // exchange and can begin with the first command of the route.
  CapabilityFlags caps;
  caps.list_status = s.list_status;
  caps.condstore = s.condstore;
  caps.special_use = s.special_use;
  SessionExtensions extensions;
  extensions.unselect = s.unselect;
  SessionLimits limits;
  // Just the command limit is taken from the row; the other limits keep their defaults.
  limits.command = s.command;
  // The coroutine lambda captures by reference, so row, body and s must live until it has
  // finished. They do, because on_fake_session delivers the finished ListOutcome and not an
  // awaitable, and run_route's frame stays alive meanwhile.
  return qdx::test::on_fake_session<ListOutcome>(
      srv.port(), caps,
      [&](SessionLease& lease) -> asio::awaitable<ListOutcome> {
        // Written straight into the session without a SELECT on the wire, which is why rows with a
        // selection script no SELECT either.
        lease.session.selected = s.selected;
        Account account;
        auto r = co_await row->imap(lease, body, account);
        // The selection is read after the route has finished, in the same step that renders the
        // result, while the lease is still at hand.
        co_return ListOutcome{show(r), lease.session.selected};
      },
      limits, extensions);
}

// One dialogue with its expected result. The tables fill it by position, so a new field belongs at
// the end, or each row has to be changed.
struct Row {
  const char* what;
  const char* route;
  // Json{{"name", "X"}} becomes an object because nlohmann reads a list of pairs with string keys
  // that way. The empty body has to be spelled Json::object(), since Json{} would be null.
  Json body;
  FakeSession session;
  // Dialogue in order: "C:" is a line expected from the client, "S:" a line sent to it, "W:" a
  // pause in milliseconds, "X" a lost connection. The name in braces, such as {t}, stands for the
  // command's tag and is repeated in the tagged reply; the letter is free but ties the two
  // together. A number in braces is an IMAP literal instead and must equal the byte count of the
  // text after it: {11} for Neu "Quote", {3} for a"b.
  std::string script;
  std::string answer;
};

// Runs one row from start to end: serve the script, run the route, then compare the answer, the
// dialogue and the selection. The checks are EXPECT, not ASSERT, so a wrong answer still gets the
// server's report beside it and the following rows still run.
void play(const Row& r) {
  // Adds the row's description to each failure below; without it, failures from a table would all
  // point at the same lines.
  SCOPED_TRACE(r.what);
  // A fresh server for each row, so no dialogue, tag or failure carries over. It has to exist
  // before run_route, which connects to its port.
  FakeServer srv(r.script);
  ListOutcome out = run_route(srv, r.route, r.body, r.session);
  EXPECT_EQ(out.answer, r.answer);
  // The route can be done before the script is: with a limit of 300ms and a pause of 1500 the
  // answer is there while the server still waits. Waiting here first lets the script end before
  // its failures are read, and 10s is far above the longest scripted pause.
  EXPECT_TRUE(srv.wait(10s)) << srv.report();
  // A correct answer does not prove correct commands, since some refusals are ignored by the
  // routes; this check catches a dialogue that departed from the script.
  EXPECT_TRUE(srv.failures().empty()) << srv.report();
  // Every change of the tree ends the selection first.
  std::string_view route = r.route;
  // The two listing routes change nothing and may keep a selection. Failed routes are left out
  // because many of them stop before the selection is touched, for example at a bad name. `route`
  // is a string_view so that != compares text, not pointers.
  if (route != "folders" && route != "imapstatus" && out.answer.starts_with("ok")) {
    // Holds for whichever mailbox was selected, not just the changed one: the first deletion row
    // has INBOX selected and deletes A.
    EXPECT_EQ(out.selected_after, std::nullopt);
  }
}

// By position: list_status on, condstore off, and the rest at the defaults, so UNSELECT stays
// available.
const FakeSession kListStatus{true, false};
// Also turns on condstore, which makes imapstatus ask for HIGHESTMODSEQ.
const FakeSession kListStatusCondstore{true, true};
const FakeSession kPlainServer{};
// Holds the same values as kPlainServer. The full stop as delimiter comes from the LIST answers in
// a row's script; the separate name just tells the reader which kind of server the row plays.
const FakeSession kDotServer{};

// Covers both listing routes. "folders" answers a bare array with names for display and counts;
// "imapstatus" wraps it in an object under "folders" and adds uidnext, uidvalidity and, with
// CONDSTORE, modseq. Folders come out in the order LIST gave them, \Noselect ones are dropped, and
// a role is taken from a mark such as \Junk or from a known name: INBOX is shown as Posteingang,
// Entwürfe gets drafts without any mark.
TEST(FolderRoutesFake, Listing) {
  // Two kinds of trouble are kept apart. A refused or unreadable STATUS costs that folder its
  // counts and the loop goes on; "(MESSAGES 1 UNSEEN" gives total 0, not 1, so nothing half read
  // is used. Silence or a lost connection ends the route with 502. The modseq is a string because
  // 18446744073709551615 is 2^64-1, beyond what a JSON reader using doubles can hold exactly. Of
  // two \Trash folders the first keeps the role and the second becomes other. Caf&AOk lacks the
  // closing hyphen, so its name stays as sent.
  const Row rows[] = {
      {"LIST-STATUS answers the counts; a folder it left out gets its own STATUS", "folders", Json::object(),
       kListStatus,
       "C: {t} LIST \"\" \"*\" RETURN (STATUS (MESSAGES UNSEEN))\n"
       "S: * LIST (\\HasNoChildren) \"/\" INBOX\n"
       "S: * STATUS INBOX (MESSAGES 3 UNSEEN 1)\n"
       "S: * LIST (\\HasNoChildren \\Sent) \"/\" Sent\n"
       "S: * STATUS Sent (MESSAGES 2 UNSEEN 0 UIDNEXT 9)\n"
       "S: * LIST (\\HasNoChildren) \"/\" Entw&APw-rfe\n"
       "S: {t} OK done\n"
       "C: {s} STATUS \"Entw&APw-rfe\" (MESSAGES UNSEEN)\n"
       "S: * STATUS \"Entw&APw-rfe\" (MESSAGES 5 UNSEEN 4)\n"
       "S: {s} OK done\n",
       R"(ok [{"name":"Posteingang","path":"INBOX","role":"inbox","total":3,"unread":1},)"
       R"({"name":"Gesendete Elemente","path":"Sent","role":"sent","total":2,"unread":0},)"
       R"({"name":"Entwürfe","path":"Entwürfe","role":"drafts","total":5,"unread":4}])"},
      {"without LIST-STATUS one STATUS per folder; a refused one keeps zeros; \\Noselect costs nothing", "folders",
       Json::object(), kPlainServer,
       "C: {t} LIST \"\" \"*\"\n"
       "S: * LIST () \"/\" INBOX\n"
       "S: * LIST (\\Noselect \\HasChildren) \"/\" Projekte\n"
       "S: * LIST () \"/\" Projekte/Alt\n"
       "S: * LIST () \"/\" Kaputt\n"
       "S: * LIST () \"/\" Danach\n"
       "S: {t} OK done\n"
       "C: {a} STATUS \"INBOX\" (MESSAGES UNSEEN)\n"
       "S: * STATUS INBOX (MESSAGES 1 UNSEEN 1)\n"
       "S: {a} OK done\n"
       "C: {b} STATUS \"Projekte/Alt\" (MESSAGES UNSEEN)\n"
       "S: * STATUS Projekte/Alt (MESSAGES 4 UNSEEN 0)\n"
       "S: {b} OK done\n"
       "C: {c} STATUS \"Kaputt\" (MESSAGES UNSEEN)\n"
       "S: {c} NO [NONEXISTENT] gone\n"
       "C: {d} STATUS \"Danach\" (MESSAGES UNSEEN)\n"
       "S: * STATUS Danach (MESSAGES 2 UNSEEN 2)\n"
       "S: {d} OK done\n",
       R"(ok [{"name":"Posteingang","path":"INBOX","role":"inbox","total":1,"unread":1},)"
       R"({"name":"Alt","path":"Projekte/Alt","role":"other","total":4,"unread":0},)"
       R"({"name":"Kaputt","path":"Kaputt","role":"other","total":0,"unread":0},)"
       R"({"name":"Danach","path":"Danach","role":"other","total":2,"unread":2}])"},
      {"imapstatus with CONDSTORE: literal names, NIL delimiter, bad modified UTF-7, twenty-digit modseq, "
       "two \\Trash folders",
       "imapstatus", Json::object(), kListStatusCondstore,
       "C: {t} LIST \"\" \"*\" RETURN (STATUS (MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ))\n"
       "S: * LIST () \"/\" {11}\n"
       "S: Neu \"Quote\"\n"
       "S: * STATUS {11}\n"
       "S: Neu \"Quote\" (MESSAGES 1 UNSEEN 1 UIDNEXT 2 UIDVALIDITY 7 HIGHESTMODSEQ 18446744073709551615)\n"
       "S: * LIST (\\Trash) NIL Papierkorb\n"
       "S: * STATUS Papierkorb (MESSAGES 0 UNSEEN 0 UIDNEXT 1 UIDVALIDITY 7 HIGHESTMODSEQ 1)\n"
       "S: * LIST (\\Trash) \"/\" Caf&AOk\n"
       "S: * STATUS Caf&AOk (MESSAGES 0 UNSEEN 0 UIDNEXT 1 UIDVALIDITY 7 HIGHESTMODSEQ 0)\n"
       "S: {t} OK done\n",
       R"(ok {"folders":[{"modseq":"18446744073709551615","name":"Neu \"Quote\"","path":"Neu \"Quote\"",)"
       R"("role":"other","total":1,"uidnext":2,"uidvalidity":7,"unread":1},)"
       R"({"modseq":"1","name":"Papierkorb","path":"Papierkorb","role":"trash","total":0,"uidnext":1,)"
       R"("uidvalidity":7,"unread":0},)"
       R"({"modseq":"0","name":"Caf&AOk","path":"Caf&AOk","role":"other","total":0,"uidnext":1,)"
       R"("uidvalidity":7,"unread":0}]})"},
      {"imapstatus without CONDSTORE or LIST-STATUS asks no HIGHESTMODSEQ; a name with a quote as a literal",
       "imapstatus", Json::object(), kPlainServer,
       "C: {t} LIST \"\" \"*\"\n"
       "S: * LIST () \".\" {3}\n"
       "S: a\"b\n"
       "S: {t} OK done\n"
       "C: {s} STATUS \"a\\\"b\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\n"
       "S: * STATUS {3}\n"
       "S: a\"b (MESSAGES 2 UNSEEN 1 UIDNEXT 3 UIDVALIDITY 5)\n"
       "S: {s} OK done\n",
       R"(ok {"folders":[{"name":"a\"b","path":"a\"b","role":"other","total":2,"uidnext":3,"uidvalidity":5,)"
       R"("unread":1}]})"},
      {"with SPECIAL-USE the marks are asked for beside the status", "folders", Json::object(),
       FakeSession{.list_status = true, .special_use = true},
       "C: {t} LIST \"\" \"*\" RETURN (SPECIAL-USE STATUS (MESSAGES UNSEEN))\n"
       "S: * LIST (\\Junk) \"/\" Werbung\n"
       "S: * STATUS Werbung (MESSAGES 1 UNSEEN 1)\n"
       "S: {t} OK done\n",
       R"(ok [{"name":"Spam","path":"Werbung","role":"junk","total":1,"unread":1}])"},
      {"no folder the listing keeps: an empty array under folders", "imapstatus", Json::object(), kListStatus,
       "C: {t} LIST \"\" \"*\" RETURN (STATUS (MESSAGES UNSEEN UIDNEXT UIDVALIDITY))\n"
       "S: * LIST (\\Noselect) \"/\" Projekte\n"
       "S: {t} OK done\n",
       R"(ok {"folders":[]})"},
      {"folders never writes identifiers, even when the server sends them", "folders", Json::object(), kPlainServer,
       "C: {t} LIST \"\" \"*\"\n"
       "S: * LIST () \"/\" INBOX\n"
       "S: {t} OK done\n"
       "C: {s} STATUS \"INBOX\" (MESSAGES UNSEEN)\n"
       "S: * STATUS INBOX (MESSAGES 1 UNSEEN 0 UIDNEXT 5 UIDVALIDITY 3 HIGHESTMODSEQ 9)\n"
       "S: {s} OK done\n",
       R"(ok [{"name":"Posteingang","path":"INBOX","role":"inbox","total":1,"unread":0}])"},
      {"a STATUS answer for another mailbox does not count for this one", "folders", Json::object(), kPlainServer,
       "C: {t} LIST \"\" \"*\"\n"
       "S: * LIST () \"/\" A\n"
       "S: {t} OK done\n"
       "C: {s} STATUS \"A\" (MESSAGES UNSEEN)\n"
       "S: * STATUS B (MESSAGES 9 UNSEEN 9)\n"
       "S: * STATUS A (MESSAGES 1 UNSEEN 0)\n"
       "S: {s} OK done\n",
       R"(ok [{"name":"A","path":"A","role":"other","total":1,"unread":0}])"},
      {"LIST refused", "folders", Json::object(), kPlainServer,
       "C: {t} LIST \"\" \"*\"\n"
       "S: {t} NO [SERVERBUG] no\n",
       "err 500 server Ordnerliste konnte nicht geladen werden"},
      {"LIST unanswered within the command limit", "folders", Json::object(), FakeSession{.command = 300ms},
       "C: {t} LIST \"\" \"*\"\n"
       "W: 1500\n",
       "err 502 connect Mailserver nicht erreichbar (ETIMEDOUT)"},
      {"connection lost during a STATUS ends the route", "imapstatus", Json::object(), kPlainServer,
       "C: {t} LIST \"\" \"*\"\n"
       "S: * LIST () \"/\" A\n"
       "S: * LIST () \"/\" B\n"
       "S: {t} OK done\n"
       "C: {s} STATUS \"A\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\n"
       "X\n",
       "err 502 connect Mailserver nicht erreichbar (ECONNRESET)"},
      {"STATUS unanswered ends the route", "folders", Json::object(), FakeSession{.command = 300ms},
       "C: {t} LIST \"\" \"*\"\n"
       "S: * LIST () \"/\" A\n"
       "S: {t} OK done\n"
       "C: {s} STATUS \"A\" (MESSAGES UNSEEN)\n"
       "W: 1500\n",
       "err 502 connect Mailserver nicht erreichbar (ETIMEDOUT)"},
      {"an unreadable STATUS answer leaves that folder at zeros; the next is asked", "folders", Json::object(),
       kPlainServer,
       "C: {t} LIST \"\" \"*\"\n"
       "S: * LIST () \"/\" A\n"
       "S: * LIST () \"/\" B\n"
       "S: * LIST () \"/\" C\n"
       "S: {t} OK done\n"
       "C: {s} STATUS \"A\" (MESSAGES UNSEEN)\n"
       "S: * STATUS A (MESSAGES 1 UNSEEN\n"
       "S: {s} OK done\n"
       "C: {b} STATUS \"B\" (MESSAGES UNSEEN)\n"
       "S: * STATUS B (MESSAGES 3 UNSEEN 2)\n"
       "S: {b} OK done\n"
       "C: {c} STATUS \"C\" (MESSAGES UNSEEN)\n"
       "S: * STATUS C MESSAGES 4\n"
       "S: {c} OK done\n",
       R"(ok [{"name":"A","path":"A","role":"other","total":0,"unread":0},)"
       R"({"name":"B","path":"B","role":"other","total":3,"unread":2},)"
       R"({"name":"C","path":"C","role":"other","total":0,"unread":0}])"},
  };
  // By reference, to avoid copying the Json body and the script of each row.
  for (const auto& r : rows) play(r);
}

// Expected order: LIST to learn the delimiter, CREATE, then SUBSCRIBE. At the top level LIST asks
// for the empty name, which IMAP answers with the delimiter alone; below a parent it asks for the
// parent, which also shows that it exists. The answer is built without a STATUS, so a new folder
// reports zero counts and role other, even for Entwürfe, which a listing would call drafts.
// "parent" appears just when one was given.
TEST(FolderRoutesFake, CreateFolder) {
  // A name can be refused at two points. Blank names and a slash are refused before anything is
  // sent; the server's own delimiter can be tested just after LIST, so "a.b" fails where the
  // delimiter is a full stop and passes where it is NIL. A parent that is unlisted, has a NIL
  // delimiter or whose lookup is refused gives the same 500, while a lost connection stays a 502.
  // Quoting doubles up in these texts: the name a"b\c travels as "a\"b\\c", and the C++ literal
  // escapes that once more.
  const Row rows[] = {
      {"trimmed name at the top level; a refused SUBSCRIBE does not matter", "createfolder",
       Json{{"name", "  Projekte "}}, kPlainServer,
       "C: {l} LIST \"\" \"\"\n"
       "S: * LIST (\\Noselect) \"/\" \"\"\n"
       "S: {l} OK done\n"
       "C: {c} CREATE \"Projekte\"\n"
       "S: {c} OK done\n"
       "C: {s} SUBSCRIBE \"Projekte\"\n"
       "S: {s} NO not here\n",
       R"(ok {"name":"Projekte","path":"Projekte","role":"other","total":0,"unread":0})"},
      {"below INBOX on a full-stop server, name encoded", "createfolder",
       Json{{"name", "Entwürfe"}, {"parent", "INBOX"}}, kDotServer,
       "C: {l} LIST \"\" \"INBOX\"\n"
       "S: * LIST (\\HasChildren) \".\" INBOX\n"
       "S: {l} OK done\n"
       "C: {c} CREATE \"INBOX.Entw&APw-rfe\"\n"
       "S: {c} OK done\n"
       "C: {s} SUBSCRIBE \"INBOX.Entw&APw-rfe\"\n"
       "S: {s} OK done\n",
       R"(ok {"name":"Entwürfe","parent":"INBOX","path":"INBOX.Entwürfe","role":"other","total":0,"unread":0})"},
      {"a name holding the server's delimiter is refused, not made into two folders", "createfolder",
       Json{{"name", "a.b"}}, kDotServer,
       "C: {l} LIST \"\" \"\"\n"
       "S: * LIST (\\Noselect) \".\" \"\"\n"
       "S: {l} OK done\n",
       "err 400 bad Ungültiger Ordnername"},
      {"the same below a parent", "createfolder", Json{{"name", "a.b"}, {"parent", "INBOX"}}, kDotServer,
       "C: {l} LIST \"\" \"INBOX\"\n"
       "S: * LIST () \".\" INBOX\n"
       "S: {l} OK done\n",
       "err 400 bad Ungültiger Ordnername"},
      {"a flat server takes any name", "createfolder", Json{{"name", "a.b"}}, kPlainServer,
       "C: {l} LIST \"\" \"\"\n"
       "S: * LIST (\\Noselect) NIL \"\"\n"
       "S: {l} OK done\n"
       "C: {c} CREATE \"a.b\"\n"
       "S: {c} OK done\n"
       "C: {s} SUBSCRIBE \"a.b\"\n"
       "S: {s} OK done\n",
       R"(ok {"name":"a.b","path":"a.b","role":"other","total":0,"unread":0})"},
      {"parent not listed: no CREATE", "createfolder", Json{{"name", "X"}, {"parent", "Fehlt"}}, kPlainServer,
       "C: {l} LIST \"\" \"Fehlt\"\n"
       "S: {l} OK done\n",
       "err 500 server Übergeordneter Ordner nicht gefunden"},
      {"parent with NIL delimiter", "createfolder", Json{{"name", "X"}, {"parent", "Flach"}}, kPlainServer,
       "C: {l} LIST \"\" \"Flach\"\n"
       "S: * LIST () NIL Flach\n"
       "S: {l} OK done\n",
       "err 500 server Übergeordneter Ordner nicht gefunden"},
      {"parent lookup refused", "createfolder", Json{{"name", "X"}, {"parent", "P"}}, kPlainServer,
       "C: {l} LIST \"\" \"P\"\n"
       "S: {l} BAD no\n",
       "err 500 server Übergeordneter Ordner nicht gefunden"},
      {"a lost connection during the parent lookup is no missing parent", "createfolder",
       Json{{"name", "X"}, {"parent", "P"}}, kPlainServer,
       "C: {l} LIST \"\" \"P\"\n"
       "X\n",
       "err 502 connect Mailserver nicht erreichbar (ECONNRESET)"},
      {"folder exists already", "createfolder", Json{{"name", "Sent"}}, kPlainServer,
       "C: {l} LIST \"\" \"\"\n"
       "S: * LIST (\\Noselect) \"/\" \"\"\n"
       "S: {l} OK done\n"
       "C: {c} CREATE \"Sent\"\n"
       "S: {c} NO [ALREADYEXISTS] Mailbox already exists\n",
       "err 500 server Ordner konnte nicht angelegt werden"},
      {"CREATE unanswered", "createfolder", Json{{"name", "X"}}, FakeSession{.command = 300ms},
       "C: {l} LIST \"\" \"\"\n"
       "S: * LIST (\\Noselect) \"/\" \"\"\n"
       "S: {l} OK done\n"
       "C: {c} CREATE \"X\"\n"
       "W: 1500\n",
       "err 502 connect Mailserver nicht erreichbar (ETIMEDOUT)"},
      {"quote and backslash in the name", "createfolder", Json{{"name", "a\"b\\c"}}, kPlainServer,
       "C: {l} LIST \"\" \"\"\n"
       "S: * LIST (\\Noselect) \"/\" \"\"\n"
       "S: {l} OK done\n"
       "C: {c} CREATE \"a\\\"b\\\\c\"\n"
       "S: {c} OK done\n"
       "C: {s} SUBSCRIBE \"a\\\"b\\\\c\"\n"
       "S: {s} OK done\n",
       R"(ok {"name":"a\"b\\c","path":"a\"b\\c","role":"other","total":0,"unread":0})"},
      // Arguments are checked before anything is sent: an empty script
      // closes at once, so any command would fail the route otherwise.
      {"name missing", "createfolder", Json{{"parent", "INBOX"}}, kPlainServer, "E\n", "err 400 bad Feld „name“ fehlt"},
      {"body not an object", "createfolder", Json::array(), kPlainServer, "E\n", "err 400 bad Feld „name“ fehlt"},
      {"name with a slash", "createfolder", Json{{"name", "a/b"}}, kPlainServer, "E\n", "err 400 bad Ungültiger Ordnername"},
      {"name of blanks", "createfolder", Json{{"name", "   "}}, kPlainServer, "E\n", "err 400 bad Ungültiger Ordnername"},
      {"name not a string", "createfolder", Json{{"name", 5}}, kPlainServer, "E\n", "err 400 bad Feld „name“ fehlt"},
  };
  for (const auto& r : rows) play(r);
}

// Expected order: LIST of the path to confirm it, LIST of everything to find its subfolders,
// UNSELECT if something is selected, then UNSUBSCRIBE and DELETE for each folder. UNSELECT is used
// and not CLOSE because CLOSE would also expunge messages marked \Deleted. The folder asked for
// goes last, and its DELETE decides the result; refusals for UNSUBSCRIBE, UNSELECT or a subfolder
// do not.
TEST(FolderRoutesFake, DeleteFolder) {
  // In the first row the tree is A, A/B, A/B/C beside AB. Subfolders are those starting with the
  // path plus delimiter, "A/", so AB is left alone, and the deletions run A/B/C, A/B, A. The path
  // goes into LIST as it is, so A* may match Ab; the answer must then equal the path exactly, case
  // included. INBOX is the exception: IMAP treats that name without regard to case, so each
  // spelling is refused before a command is sent.
  const Row rows[] = {
      {"subfolders deepest first, each unsubscribed; a refused one does not stop the rest; a sibling with the "
       "same prefix untouched; UNSELECT, never CLOSE",
       "deletefolder", Json{{"path", "A"}}, FakeSession{.selected = "INBOX"},
       "C: {l} LIST \"\" \"A\"\n"
       "S: * LIST (\\HasChildren) \"/\" A\n"
       "S: {l} OK done\n"
       "C: {m} LIST \"\" \"*\"\n"
       "S: * LIST () \"/\" INBOX\n"
       "S: * LIST (\\HasChildren) \"/\" A\n"
       "S: * LIST (\\HasChildren) \"/\" A/B\n"
       "S: * LIST () \"/\" AB\n"
       "S: * LIST () \"/\" A/B/C\n"
       "S: {m} OK done\n"
       "C: {u} UNSELECT\n"
       "S: {u} OK done\n"
       "C: {a} UNSUBSCRIBE \"A/B/C\"\n"
       "S: {a} OK done\n"
       "C: {b} DELETE \"A/B/C\"\n"
       "S: {b} OK done\n"
       "C: {c} UNSUBSCRIBE \"A/B\"\n"
       "S: {c} NO not subscribed\n"
       "C: {d} DELETE \"A/B\"\n"
       "S: {d} NO [INUSE] busy\n"
       "C: {e} UNSUBSCRIBE \"A\"\n"
       "S: {e} OK done\n"
       "C: {f} DELETE \"A\"\n"
       "S: {f} OK done\n",
       R"(ok {"ok":true})"},
      {"without UNSELECT a selection is only forgotten", "deletefolder", Json{{"path", "A"}},
       FakeSession{.unselect = false, .selected = "A"},
       "C: {l} LIST \"\" \"A\"\n"
       "S: * LIST () \"/\" A\n"
       "S: {l} OK done\n"
       "C: {m} LIST \"\" \"*\"\n"
       "S: * LIST () \"/\" A\n"
       "S: {m} OK done\n"
       "C: {e} UNSUBSCRIBE \"A\"\n"
       "S: {e} OK done\n"
       "C: {f} DELETE \"A\"\n"
       "S: {f} OK done\n",
       R"(ok {"ok":true})"},
      {"a refused UNSELECT does not stop the deletion", "deletefolder", Json{{"path", "A"}},
       FakeSession{.selected = "A"},
       "C: {l} LIST \"\" \"A\"\n"
       "S: * LIST () \"/\" A\n"
       "S: {l} OK done\n"
       "C: {m} LIST \"\" \"*\"\n"
       "S: * LIST () \"/\" A\n"
       "S: {m} OK done\n"
       "C: {u} UNSELECT\n"
       "S: {u} BAD no\n"
       "C: {e} UNSUBSCRIBE \"A\"\n"
       "S: {e} OK done\n"
       "C: {f} DELETE \"A\"\n"
       "S: {f} OK done\n",
       R"(ok {"ok":true})"},
      {"a folder listed as a literal is deleted by its wire name", "deletefolder", Json{{"path", "a\"b"}}, kPlainServer,
       "C: {l} LIST \"\" \"a\\\"b\"\n"
       "S: * LIST () NIL {3}\n"
       "S: a\"b\n"
       "S: {l} OK done\n"
       "C: {m} LIST \"\" \"*\"\n"
       "S: * LIST () NIL {3}\n"
       "S: a\"b\n"
       "S: {m} OK done\n"
       "C: {e} UNSUBSCRIBE \"a\\\"b\"\n"
       "S: {e} OK done\n"
       "C: {f} DELETE \"a\\\"b\"\n"
       "S: {f} OK done\n",
       R"(ok {"ok":true})"},
      {"wildcards match more than the path: only the exact one counts", "deletefolder", Json{{"path", "A*"}},
       kPlainServer,
       "C: {l} LIST \"\" \"A*\"\n"
       "S: * LIST () \"/\" Ab\n"
       "S: {l} OK done\n",
       "err 500 server Ordner nicht gefunden"},
      {"path in another case is another folder", "deletefolder", Json{{"path", "projekte"}}, kPlainServer,
       "C: {l} LIST \"\" \"projekte\"\n"
       "S: * LIST () \"/\" Projekte\n"
       "S: {l} OK done\n",
       "err 500 server Ordner nicht gefunden"},
      {"DELETE refused", "deletefolder", Json{{"path", "A"}}, kPlainServer,
       "C: {l} LIST \"\" \"A\"\n"
       "S: * LIST () \"/\" A\n"
       "S: {l} OK done\n"
       "C: {m} LIST \"\" \"*\"\n"
       "S: * LIST () \"/\" A\n"
       "S: {m} OK done\n"
       "C: {e} UNSUBSCRIBE \"A\"\n"
       "S: {e} OK done\n"
       "C: {f} DELETE \"A\"\n"
       "S: {f} NO [INUSE] no\n",
       "err 500 server Ordner konnte nicht gelöscht werden"},
      {"INBOX", "deletefolder", Json{{"path", "INBOX"}}, kPlainServer, "E\n",
       "err 400 bad Der Posteingang lässt sich nicht löschen oder umbenennen"},
      {"Inbox", "deletefolder", Json{{"path", "Inbox"}}, kPlainServer, "E\n",
       "err 400 bad Der Posteingang lässt sich nicht löschen oder umbenennen"},
      {"inbox", "deletefolder", Json{{"path", "inbox"}}, kPlainServer, "E\n",
       "err 400 bad Der Posteingang lässt sich nicht löschen oder umbenennen"},
      {"empty path", "deletefolder", Json{{"path", ""}}, kPlainServer, "E\n", "err 400 bad Feld „path“ fehlt"},
      {"path with a line feed", "deletefolder", Json{{"path", "a\nb"}}, kPlainServer, "E\n", "err 400 bad Ungültiger Ordner"},
  };
  for (const auto& r : rows) play(r);
}

// Both routes come down to RENAME and differ in the part they replace. Renaming INBOX.Alt to Neu
// keeps everything before the last delimiter and gives INBOX.Neu; moving Projekte/2023 below
// Archiv keeps the last part and gives Archiv/2023. The subscription is carried over after RENAME
// has succeeded, old name off and new name on, and refusals there are ignored. A refused RENAME
// ends the dialogue with the subscription untouched.
TEST(FolderRoutesFake, RenameAndMove) {
  // A move looks up the folder itself but not the target parent, so a script has one LIST before
  // RENAME. Without "parent" the folder goes to the top level. A NIL delimiter leaves nothing to
  // join with, and a slash is used: X below P becomes P/X. Moving Projekte/2023 below
  // Projekte/2023/X is refused after that LIST, before RENAME. As in creation, the result has zero
  // counts and role other, even when the new name is Papierkorb. A rename checks the name before
  // the path, so a missing name is what gets reported first.
  const Row rows[] = {
      {"rename below INBOX on a full-stop server", "renamefolder", Json{{"name", "Neu"}, {"path", "INBOX.Alt"}},
       FakeSession{.selected = "INBOX.Alt"},
       "C: {l} LIST \"\" \"INBOX.Alt\"\n"
       "S: * LIST () \".\" INBOX.Alt\n"
       "S: {l} OK done\n"
       "C: {u} UNSELECT\n"
       "S: {u} OK done\n"
       "C: {r} RENAME \"INBOX.Alt\" \"INBOX.Neu\"\n"
       "S: {r} OK done\n"
       "C: {a} UNSUBSCRIBE \"INBOX.Alt\"\n"
       "S: {a} OK done\n"
       "C: {b} SUBSCRIBE \"INBOX.Neu\"\n"
       "S: {b} OK done\n",
       R"(ok {"name":"Neu","parent":"INBOX","path":"INBOX.Neu","role":"other","total":0,"unread":0})"},
      {"rename at the top level, to a role's name: still other", "renamefolder",
       Json{{"name", " Papierkorb "}, {"path", "Alt"}}, kPlainServer,
       "C: {l} LIST \"\" \"Alt\"\n"
       "S: * LIST () \"/\" Alt\n"
       "S: {l} OK done\n"
       "C: {r} RENAME \"Alt\" \"Papierkorb\"\n"
       "S: {r} OK done\n"
       "C: {a} UNSUBSCRIBE \"Alt\"\n"
       "S: {a} NO no\n"
       "C: {b} SUBSCRIBE \"Papierkorb\"\n"
       "S: {b} NO no\n",
       R"(ok {"name":"Papierkorb","path":"Papierkorb","role":"other","total":0,"unread":0})"},
      {"a new name holding the delimiter is refused before RENAME", "renamefolder",
       Json{{"name", "x.y"}, {"path", "INBOX.Alt"}}, kPlainServer,
       "C: {l} LIST \"\" \"INBOX.Alt\"\n"
       "S: * LIST () \".\" INBOX.Alt\n"
       "S: {l} OK done\n",
       "err 400 bad Ungültiger Ordnername"},
      {"rename refused", "renamefolder", Json{{"name", "B"}, {"path", "A"}}, kPlainServer,
       "C: {l} LIST \"\" \"A\"\n"
       "S: * LIST () \"/\" A\n"
       "S: {l} OK done\n"
       "C: {r} RENAME \"A\" \"B\"\n"
       "S: {r} NO [ALREADYEXISTS] exists\n",
       "err 500 server Ordner konnte nicht umbenannt werden"},
      {"rename of the inbox", "renamefolder", Json{{"name", "B"}, {"path", "iNbOx"}}, kPlainServer, "E\n",
       "err 400 bad Der Posteingang lässt sich nicht löschen oder umbenennen"},
      {"rename: name read before path", "renamefolder", Json{{"path", "A"}}, kPlainServer, "E\n",
       "err 400 bad Feld „name“ fehlt"},
      {"rename: path missing", "renamefolder", Json{{"name", "B"}}, kPlainServer, "E\n", "err 400 bad Feld „path“ fehlt"},
      {"move below another folder", "movefolder", Json{{"path", "Projekte/2023"}, {"parent", "Archiv"}}, kPlainServer,
       "C: {l} LIST \"\" \"Projekte/2023\"\n"
       "S: * LIST () \"/\" Projekte/2023\n"
       "S: {l} OK done\n"
       "C: {r} RENAME \"Projekte/2023\" \"Archiv/2023\"\n"
       "S: {r} OK done\n"
       "C: {a} UNSUBSCRIBE \"Projekte/2023\"\n"
       "S: {a} OK done\n"
       "C: {b} SUBSCRIBE \"Archiv/2023\"\n"
       "S: {b} OK done\n",
       R"(ok {"name":"2023","parent":"Archiv","path":"Archiv/2023","role":"other","total":0,"unread":0})"},
      {"move to the top level, encoded names", "movefolder", Json{{"path", "Alt/Entwürfe"}}, kPlainServer,
       "C: {l} LIST \"\" \"Alt/Entw&APw-rfe\"\n"
       "S: * LIST () \"/\" Alt/Entw&APw-rfe\n"
       "S: {l} OK done\n"
       "C: {r} RENAME \"Alt/Entw&APw-rfe\" \"Entw&APw-rfe\"\n"
       "S: {r} OK done\n"
       "C: {a} UNSUBSCRIBE \"Alt/Entw&APw-rfe\"\n"
       "S: {a} OK done\n"
       "C: {b} SUBSCRIBE \"Entw&APw-rfe\"\n"
       "S: {b} OK done\n",
       R"(ok {"name":"Entwürfe","path":"Entwürfe","role":"other","total":0,"unread":0})"},
      {"move of a NIL-delimiter folder joins with a slash", "movefolder", Json{{"path", "X"}, {"parent", "P"}},
       kPlainServer,
       "C: {l} LIST \"\" \"X\"\n"
       "S: * LIST () NIL X\n"
       "S: {l} OK done\n"
       "C: {r} RENAME \"X\" \"P/X\"\n"
       "S: {r} OK done\n"
       "C: {a} UNSUBSCRIBE \"X\"\n"
       "S: {a} OK done\n"
       "C: {b} SUBSCRIBE \"P/X\"\n"
       "S: {b} OK done\n",
       R"(ok {"name":"X","parent":"P","path":"P/X","role":"other","total":0,"unread":0})"},
      {"move into itself", "movefolder", Json{{"path", "Projekte/2023"}, {"parent", "Projekte/2023/X"}}, kPlainServer,
       "C: {l} LIST \"\" \"Projekte/2023\"\n"
       "S: * LIST () \"/\" Projekte/2023\n"
       "S: {l} OK done\n",
       "err 400 bad Ein Ordner kann nicht in sich selbst verschoben werden"},
      {"move refused", "movefolder", Json{{"path", "A"}, {"parent", "B"}}, kPlainServer,
       "C: {l} LIST \"\" \"A\"\n"
       "S: * LIST () \"/\" A\n"
       "S: {l} OK done\n"
       "C: {r} RENAME \"A\" \"B/A\"\n"
       "S: {r} NO no\n",
       "err 500 server Ordner konnte nicht verschoben werden"},
      {"move of a folder not listed", "movefolder", Json{{"path", "A"}}, kPlainServer,
       "C: {l} LIST \"\" \"A\"\n"
       "S: {l} OK done\n",
       "err 500 server Ordner nicht gefunden"},
      {"move of the inbox", "movefolder", Json{{"path", "INBOX"}, {"parent", "A"}}, kPlainServer, "E\n",
       "err 400 bad Der Posteingang lässt sich nicht löschen oder umbenennen"},
  };
  for (const auto& r : rows) play(r);
}

}  // namespace
}  // namespace qdx::mail
