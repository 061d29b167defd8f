// The move routes against scripted answers: COPYUID in its places and
// shapes, refusals, silence, and arguments refused before any command.
#include <gtest/gtest.h>

#include "mail/routes/routes.h"
#include "route_play.h"

namespace qdx::mail {
namespace {

using Json = nlohmann::json;

// The common start of the scripts: C lines are what the client must send, S lines what the server
// answers, and {s} stands for the command's tag in both. The 3 EXISTS matters for moveall, which
// would stop after the SELECT on an empty folder.
const char* kSelectInbox = "C: {s} SELECT \"INBOX\"\nS: * 3 EXISTS\nS: {s} OK [READ-WRITE] done\n";

TEST(MoveRoutes, ArgumentsAreRefusedBeforeAnyCommand) {
  struct Row {
    const char* name;
    ImapHandler route;
    Json body;
    const char* error;
  };
  // The literal "Ar\x01" "chiv" is split because a hex escape takes every hex digit that follows,
  // and the c of "chiv" is one. DEL is refused like the control characters below the blank.
  const Row rows[] = {
      {"move: body a string", route_move, "INBOX", "Feld „path“ fehlt"},
      {"move: no uid", route_move, Json{{"path", "INBOX"}, {"destination", "Archiv"}}, "Feld „uid“ fehlt"},
      {"move: no destination", route_move, Json{{"path", "INBOX"}, {"uid", 4}}, "Feld „destination“ fehlt"},
      {"move: destination with a control character", route_move,
       Json{{"path", "INBOX"}, {"uid", 4}, {"destination", "Ar\x01" "chiv"}}, "Ungültiger Ordner"},
      {"move: destination of 1001 bytes", route_move,
       Json{{"path", "INBOX"}, {"uid", 4}, {"destination", std::string(1001, 'a')}}, "Ungültiger Ordner"},
      {"moveall: no destination", route_moveall, Json{{"path", "INBOX"}}, "Feld „destination“ fehlt"},
      {"moveall: destination with DEL", route_moveall, Json{{"path", "INBOX"}, {"destination", "A\x7F"}},
       "Ungültiger Ordner"},
      {"expunge: no path", route_expunge, Json{{"all", true}}, "Feld „path“ fehlt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = refused_silently(row.route, row.body);
    ASSERT_FALSE(r.ok());
    // The whole error is compared, not just its text.
    EXPECT_EQ(r.error(), bad_error(row.error));
  }
}

// Equal paths are answered at once, even one that no SELECT would take.
TEST(MoveRoutes, MoveAllIntoItselfSendsNothing) {
  // The tab would make this destination invalid in any other move, so the test also pins that
  // equal paths are noticed before the folder name is checked.
  auto r = refused_silently(route_moveall, Json{{"path", "A\tB"}, {"destination", "A\tB"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"count", 0}, {"ok", true}}));
}

TEST(MoveRoutes, NewUidFromCopyuid) {
  struct Row {
    const char* name;
    // Sets both the capability offered and the command expected: false leads through UID COPY, the
    // mark and UID EXPUNGE.
    bool move;
    std::uint32_t uid;
    const char* answer;  // after the command line, before "E"
    // A null means that the move went through but the new UID is not known.
    Json want;
  };
  // What follows a successful copy. UID 41 is written out, so rows with move = false must use 41.
  const char* deleted = "C: {d} UID STORE 41 +FLAGS.SILENT (\\Deleted)\nS: {d} OK\nC: {e} UID EXPUNGE 41\nS: {e} OK\n";
  // COPYUID 9 41 77 says that source UID 41 became 77; the 9 is the UIDVALIDITY. In the fourth row
  // the answer for UID 5 is passed over, 80 is taken, and the later 81 is ignored. The range 40:42
  // does contain 42, yet it names three messages for a move of one, so no UID is reported. The
  // range up to 4294967295 fails in the same way and must not be expanded into a list.
  const Row rows[] = {
      {"untagged before the expunge", true, 41, "S: * OK [COPYUID 9 41 77] moved\nS: * 2 EXPUNGE\nS: {t} OK done\n",
       77},
      {"in the completion of a copy", false, 41, "S: {t} OK [COPYUID 9 41 77] copied\n", 77},
      {"no COPYUID", true, 41, "S: * 2 EXPUNGE\nS: {t} OK done\n", nullptr},
      {"the first answer naming the UID", true, 41,
       "S: * OK [COPYUID 9 5 6] other\nS: * OK [COPYUID 9 41 80] moved\nS: * OK [COPYUID 9 41 81] again\nS: {t} OK\n",
       80},
      // A move of one message: an answer naming three cannot describe it.
      {"range wider than the move", true, 42, "S: * OK [COPYUID 9 40:42 100:102] moved\nS: {t} OK\n", nullptr},
      {"range of every UID", true, 42, "S: * OK [COPYUID 9 1:4294967295 1:4294967295] moved\nS: {t} OK\n", nullptr},
      {"sets of different sizes", true, 41, "S: {t} OK [COPYUID 9 41 77:78] moved\n", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string uid = std::to_string(row.uid);
    // Appended piece by piece: g++ 12 warns about a chain of + here (a
    // false array-bounds report).
    std::string script = kSelectInbox;
    script.append("C: {t} UID ").append(row.move ? "MOVE " : "COPY ").append(uid).append(" \"Archiv\"\n");
    // Only a copy needs the further steps; after MOVE the script ends at once.
    script.append(row.answer).append(row.move ? "" : deleted).append("E\n");
    auto r = play_route(script, route_move, Json{{"path", "INBOX"}, {"uid", row.uid}, {"destination", "Archiv"}},
                        CapabilityFlags{.move = row.move, .uidplus = true});
    // A missing or unusable COPYUID must not turn a completed move into an error.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"uid", row.want}}));
  }
}

TEST(MoveRoutes, RefusalsAndSilence) {
  struct Row {
    const char* name;
    ImapHandler route;
    // Empty flags mean no MOVE, which sends the route through UID COPY.
    CapabilityFlags caps;
    const char* script;
    MailError error;
  };
  // Shared by both routes; moveall takes it despite the uid, which it does not need.
  const Json body = {{"path", "INBOX"}, {"uid", 4}, {"destination", "Entwürfe"}};
  // The error tells how far the move came: a refused copy reports the move, while a refused mark
  // after a good copy reports the marking. A script with no further C line after the refusal
  // expects no further command, so a failed copy leaves the originals unmarked. For moveall the
  // search result 1 2 3 becomes the set 1:3.
  const Row rows[] = {
      {"move refused", route_move, {.move = true},
       "C: {t} UID MOVE 4 \"Entw&APw-rfe\"\nS: {t} NO [TRYCREATE] no such folder\n",
       server_error("Mail konnte nicht verschoben werden")},
      {"copy refused: nothing marked", route_move, {}, "C: {t} UID COPY 4 \"Entw&APw-rfe\"\nS: {t} NO [OVERQUOTA] full\n",
       server_error("Mail konnte nicht verschoben werden")},
      {"copied, mark refused", route_move, {},
       "C: {t} UID COPY 4 \"Entw&APw-rfe\"\nS: {t} OK\nC: {u} UID STORE 4 +FLAGS.SILENT (\\Deleted)\nS: {u} NO no\n",
       server_error("Markierung konnte nicht gesetzt werden")},
      {"move of all refused", route_moveall, {.move = true},
       "C: {t} MOVE 1:* \"Entw&APw-rfe\"\nS: {t} NO [TRYCREATE] no such folder\n",
       server_error("Mails konnten nicht verschoben werden")},
      {"copy of all refused", route_moveall, {},
       "C: {t} UID SEARCH ALL\nS: * SEARCH 1 2 3\nS: {t} OK\nC: {u} UID COPY 1:3 \"Entw&APw-rfe\"\nS: {u} NO no\n",
       server_error("Mails konnten nicht verschoben werden")},
      {"silence after MOVE", route_moveall, {.move = true}, "C: {t} MOVE 1:* \"Entw&APw-rfe\"\n",
       timeout_error_of_route()},
      {"silence after UID MOVE", route_move, {.move = true}, "C: {t} UID MOVE 4 \"Entw&APw-rfe\"\nS: * 1 EXPUNGE\n",
       timeout_error_of_route()},
      {"closed after UID COPY", route_move, {}, "C: {t} UID COPY 4 \"Entw&APw-rfe\"\nX\n",
       MailError{502, MailErrorKind::connect, "Mailserver nicht erreichbar (ECONNRESET)", std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string script = std::string(kSelectInbox) + row.script;
    // X ends the script: nothing to expect after it.
    if (script.back() != 'X' && script.substr(script.size() - 2) != "X\n") script += "E\n";
    auto r = play_route(script, row.route, body, row.caps);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.error);
  }
}

}  // namespace
}  // namespace qdx::mail
