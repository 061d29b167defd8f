// The flag routes' arguments, read before any command, and their refusals.
#include <gtest/gtest.h>

#include "mail/routes/routes.h"
#include "route_play.h"

namespace qdx::mail {
namespace {

using Json = nlohmann::json;

// Calls route_flag and route_markallread without a real server: first with arguments that must be
// turned down before the session is used, then with valid ones against a short script. A valid
// call runs SELECT and then STORE, with a SEARCH in between for markallread. The answer is {"ok":
// true} or a MailError, whose kind and text are both compared, so a changed message has to be
// changed here too.
TEST(FlagRoutes, ArgumentsAreRefusedBeforeAnyCommand) {
  struct Row {
    const char* name;
    ImapHandler route;
    Json body;
    const char* error;
  };
  const Json seen = {{"flag", "seen"}, {"path", "INBOX"}};
  // seen has no uid on purpose; each call adds one to a copy, so the shared body stays as it is
  // for the row "no uid".
  auto with_uid = [&](Json uid) {
    Json b = seen;
    b["uid"] = std::move(uid);
    return b;
  };
  // The rows fix the order of the checks: the body with the word "Seen" and no path fails on the
  // word, which is also case-sensitive. A uid must be a JSON integer from 0 to 4294967295, so
  // 2^32, -1, 1.5 and "7" are treated like a missing one. Control characters in the path, here a
  // tab and the two-byte U+0085, give the folder error instead of the missing-field error.
  const Row rows[] = {
      {"flag: body not an object", route_flag, Json::array({"seen"}), "Unbekannte Markierung"},
      {"flag: word checked before path", route_flag, Json{{"flag", "Seen"}}, "Unbekannte Markierung"},
      {"flag: draft only for append", route_flag, Json{{"flag", "draft"}, {"path", "INBOX"}, {"uid", 1}},
       "Unbekannte Markierung"},
      {"flag: a number", route_flag, Json{{"flag", 1}, {"path", "INBOX"}, {"uid", 1}}, "Unbekannte Markierung"},
      {"flag: no path", route_flag, Json{{"flag", "flagged"}, {"uid", 1}}, "Feld „path“ fehlt"},
      {"flag: empty path", route_flag, Json{{"flag", "seen"}, {"path", ""}, {"uid", 1}}, "Feld „path“ fehlt"},
      {"flag: no uid", route_flag, seen, "Feld „uid“ fehlt"},
      {"flag: uid 2^32", route_flag, with_uid(4294967296ull), "Feld „uid“ fehlt"},
      {"flag: negative uid", route_flag, with_uid(-1), "Feld „uid“ fehlt"},
      {"flag: fraction", route_flag, with_uid(1.5), "Feld „uid“ fehlt"},
      {"flag: numeric string", route_flag, with_uid("7"), "Feld „uid“ fehlt"},
      {"flag: path with a tab", route_flag, Json{{"flag", "seen"}, {"path", "A\tB"}, {"uid", 1}}, "Ungültiger Ordner"},
      {"markallread: body null", route_markallread, nullptr, "Feld „path“ fehlt"},
      {"markallread: path with U+0085", route_markallread, Json{{"path", "A\xC2\x85"}}, "Ungültiger Ordner"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = refused_silently(row.route, row.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), bad_error(row.error));
  }
}

// `on` adds only as the JSON value true; uid 0 goes out as it is and the
// server decides.
TEST(FlagRoutes, OnAndUidAsSent) {
  struct Row {
    const char* name;
    Json body;
    const char* store;
  };
  // The string "true" and the number 1 both lead to "-FLAGS", the same as a missing "on". A caller
  // that sends them clears the flag and still gets ok.
  const Row rows[] = {
      {"on true", {{"flag", "seen"}, {"path", "INBOX"}, {"uid", 42}, {"on", true}}, "UID STORE 42 +FLAGS.SILENT (\\Seen)"},
      {"on absent", {{"flag", "seen"}, {"path", "INBOX"}, {"uid", 42}}, "UID STORE 42 -FLAGS.SILENT (\\Seen)"},
      {"on false", {{"flag", "flagged"}, {"path", "INBOX"}, {"uid", 42}, {"on", false}},
       "UID STORE 42 -FLAGS.SILENT (\\Flagged)"},
      {"on the string true", {{"flag", "flagged"}, {"path", "INBOX"}, {"uid", 42}, {"on", "true"}},
       "UID STORE 42 -FLAGS.SILENT (\\Flagged)"},
      {"on the number 1", {{"flag", "seen"}, {"path", "INBOX"}, {"uid", 42}, {"on", 1}},
       "UID STORE 42 -FLAGS.SILENT (\\Seen)"},
      {"uid 0", {{"flag", "flagged"}, {"path", "INBOX"}, {"uid", 0}, {"on", true}},
       "UID STORE 0 +FLAGS.SILENT (\\Flagged)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string script = "C: {s} SELECT \"INBOX\"\nS: * 50 EXISTS\nS: {s} OK [READ-WRITE] done\n"
                         "C: {t} " + std::string(row.store) + "\nS: {t} OK stored\nE\n";
    auto r = play_route(script, route_flag, row.body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"ok", true}}));
  }
}

TEST(FlagRoutes, Refusals) {
  struct Row {
    const char* name;
    ImapHandler route;
    Json body;
    const char* script;
    MailError error;
  };
  const Json flag = {{"flag", "seen"}, {"path", "INBOX"}, {"uid", 3}, {"on", true}};
  const char* select = "C: {s} SELECT \"INBOX\"\nS: * 4 EXISTS\nS: {s} OK [READ-WRITE] done\n";
  // Each failing step has its own message, while the server's text and codes such as [NONEXISTENT]
  // do not reach the error. The SEARCH answer 9 3 5 4 is unsorted, and the STORE still has to read
  // 3:5,9. In the last row no answer follows the STORE, which has to end in the timeout error.
  const Row rows[] = {
      {"no such folder", route_flag, flag, "C: {s} SELECT \"INBOX\"\nS: {s} NO [NONEXISTENT] no\nE\n",
       server_error("Ordner INBOX konnte nicht geöffnet werden")},
      {"store refused", route_flag, flag, "C: {t} UID STORE 3 +FLAGS.SILENT (\\Seen)\nS: {t} NO [READ-ONLY] no\nE\n",
       server_error("Markierung konnte nicht gesetzt werden")},
      {"search refused", route_markallread, Json{{"path", "INBOX"}}, "C: {t} UID SEARCH UNSEEN\nS: {t} BAD no\nE\n",
       server_error("Suche im Ordner fehlgeschlagen")},
      {"store of all refused", route_markallread, Json{{"path", "INBOX"}},
       "C: {t} UID SEARCH UNSEEN\nS: * SEARCH 9 3 5 4\nS: {t} OK\n"
       "C: {u} UID STORE 3:5,9 +FLAGS.SILENT (\\Seen)\nS: {u} NO no\nE\n",
       server_error("Markierung konnte nicht gesetzt werden")},
      {"silent store", route_flag, flag, "C: {t} UID STORE 3 +FLAGS.SILENT (\\Seen)\nE\n", timeout_error_of_route()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string script = row.script;
    // rfind with position 0 tests for a prefix. A row that scripts its own SELECT is left alone;
    // the others get the successful one put in front.
    if (script.rfind("C: {s} SELECT", 0) != 0) script = select + script;
    auto r = play_route(script, row.route, row.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.error);
  }
}

}  // namespace
}  // namespace qdx::mail
