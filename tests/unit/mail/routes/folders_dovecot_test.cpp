// The folder routes through mail_call against Dovecot, with the commands
// the client sent read from the server's rawlog: LIST-STATUS or one STATUS
// per folder, special-use roles or the known names, both separators, and
// the tree changes with their subscriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mail/imap/utf7.h"
#include "mail/routes/select.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using qdx::test::Lines;
using qdx::test::Listener;
using qdx::test::RouteResult;

// Drives the folder routes of a live server and compares the answer with the commands it took to
// get there. Tests pick a listener, which decides the extensions on offer, or a hierarchy
// separator for the user, and then seed folders and warm up the session before setting the mark in
// the log. Listings are turned into objects keyed by path, because the server's order is not
// fixed; where commands depend on that order, the expected list is built from the answer itself.
// Subscriptions and message counts are read through doveadm, apart from the client's own session.
class FolderRoutesOnDovecot : public qdx::test::RouteTest {
 protected:
  // Records by path, without the path: Dovecot's listing order is its own.
  static Json by_path(const Json& folders) {
    Json out = Json::object();
    // f is a copy, so erasing the path below does not touch the answer, which is still needed for
    // its order.
    for (Json f : folders) {
      std::string path = f["path"];
      f.erase("path");
      out[path] = f;
    }
    return out;
  }
  static Json record(const char* name, const char* role, int total, int unread, const char* parent = nullptr) {
    Json j{{"name", name}, {"role", role}, {"total", total}, {"unread", unread}};
    // A top-level folder has no "parent" key at all; a null value would not compare equal.
    if (parent) j["parent"] = parent;
    return j;
  }
  // The paths of a folders answer in its order.
  static std::vector<std::string> paths(const Json& folders) {
    std::vector<std::string> out;
    for (const auto& f : folders) out.push_back(f["path"]);
    return out;
  }
  // The subscriptions Dovecot keeps for the user.
  std::string subscriptions(const qdx::test::TestUser& user) {
    auto out = doveadm("mailbox list -s -u " + user.user);
    // A failed call turns into a text without folder names, so the searches that expect a folder
    // fail and print the reason.
    return out ? *out : "doveadm failed";
  }
  void seed_tree(const qdx::test::TestUser& user) {
    // An empty object is a message without flags and counts as unread: INBOX gets three messages
    // with one read, thus total 3 and unread 2. "Gelöschte Elemente" is a second known name for
    // the trash, beside the folder Trash.
    seed(user, {{"folders",
                 {{{"path", "INBOX"}, {"messages", {{{"flags", {"\\Seen"}}}, Json::object(), Json::object()}}},
                  {{"path", "Projekte"}, {"messages", {Json::object()}}},
                  {{"path", "Projekte/Alt"}, {"messages", {Json::object(), Json::object()}}},
                  {{"path", "Gelöschte Elemente"}}}}});
  }
};

// seed_tree does not create these five, yet they are expected in the listing. The name shown comes
// from the role, not from the path.
const Json kSpecialFolders = {
    {"Sent", {{"name", "Gesendete Elemente"}, {"role", "sent"}, {"total", 0}, {"unread", 0}}},
    {"Drafts", {{"name", "Entwürfe"}, {"role", "drafts"}, {"total", 0}, {"unread", 0}}},
    {"Trash", {{"name", "Papierkorb"}, {"role", "trash"}, {"total", 0}, {"unread", 0}}},
    {"Junk", {{"name", "Spam"}, {"role", "junk"}, {"total", 0}, {"unread", 0}}},
    {"Archive", {{"name", "Archiv"}, {"role", "archive"}, {"total", 0}, {"unread", 0}}},
};

TEST_F(FolderRoutesOnDovecot, FoldersWithRolesParentsAndCounts) {
  struct Case {
    const char* name;
    Listener listener;
    bool list_status;
  };
  // The reduced instance lists no special-use marks: the names give the roles.
  const Case cases[] = {
      {"LIST-STATUS and SPECIAL-USE", Listener::Full, true},
      {"one STATUS per folder", Listener::NoListStatus, false},
      {"neither", Listener::Reduced, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = make_user();
    seed_tree(user);
    auto a = account(user, c.listener);
    warm_up(a);
    auto mark = rawlog_mark(user);
    RouteResult r = call(a, "folders");
    ASSERT_TRUE(r.ok()) << r.error();
    Json want = kSpecialFolders;
    want["INBOX"] = record("Posteingang", "inbox", 3, 2);
    want["Projekte"] = record("Projekte", "other", 1, 1);
    want["Projekte/Alt"] = record("Alt", "other", 2, 2, "Projekte");
    want["Gelöschte Elemente"] = record("Gelöschte Elemente", "other", 0, 0);
    if (c.listener == Listener::Reduced) {
      // Without special-use marks the first of the two known trash names
      // in the server's order takes the role.
      auto p = paths(*r);
      if (std::find(p.begin(), p.end(), "Gelöschte Elemente") < std::find(p.begin(), p.end(), "Trash")) {
        // The display name goes with the role: the folder that gets it shows as "Papierkorb", and
        // Trash falls back to its own name with the role "other".
        want["Gelöschte Elemente"] = record("Papierkorb", "trash", 0, 0);
        want["Trash"] = record("Trash", "other", 0, 0);
      }
    }
    EXPECT_EQ(by_path(*r), want) << r->dump();

    Lines sent{c.list_status ? "LIST \"\" \"*\" RETURN (SPECIAL-USE STATUS (MESSAGES UNSEEN))" : "LIST \"\" \"*\""};
    // One STATUS per folder is expected in the order of the answer, so paths is used here and not
    // by_path, which loses the order. The names are encoded as they are sent, "Gelöschte Elemente"
    // included.
    if (!c.list_status)
      for (const auto& p : paths(*r)) sent.push_back("STATUS \"" + encode_mailbox_name(p) + "\" (MESSAGES UNSEEN)");
    EXPECT_EQ(commands(user, mark), sent);
  }
}

TEST_F(FolderRoutesOnDovecot, ImapstatusIdentifiers) {
  struct Case {
    const char* name;
    Listener listener;
    bool list_status;
    std::string items;
  };
  // HIGHESTMODSEQ belongs to CONDSTORE and is left out without it, whereas the other four items
  // are requested from each listener.
  const Case cases[] = {
      {"CONDSTORE and LIST-STATUS", Listener::Full, true, "MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ"},
      {"no CONDSTORE", Listener::NoCondstore, true, "MESSAGES UNSEEN UIDNEXT UIDVALIDITY"},
      {"no LIST-STATUS", Listener::NoListStatus, false, "MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = make_user();
    // With a single message of UID 41 the next UID is 42; total is 1.
    seed(user, {{"folders", {{{"path", "INBOX"}, {"uidvalidity", 4711}, {"messages", {{{"uid", 41}}}}}}}});
    auto a = account(user, c.listener);
    warm_up(a);
    auto mark = rawlog_mark(user);
    RouteResult r = call(a, "imapstatus");
    ASSERT_TRUE(r.ok()) << r.error();
    // The answer is an object with the one key "folders", unlike the route folders, which returns
    // the bare array.
    ASSERT_TRUE(r->is_object() && r->size() == 1 && (*r)["folders"].is_array()) << r->dump();
    Json folders = by_path((*r)["folders"]);
    Json inbox = folders["INBOX"];
    EXPECT_EQ(inbox["uidvalidity"], 4711);
    EXPECT_EQ(inbox["uidnext"], 42);
    EXPECT_EQ(inbox["total"], 1);
    for (const auto& [path, f] : folders.items()) {
      EXPECT_TRUE(f.contains("uidvalidity") && f.contains("uidnext")) << path;
      // modseq has to be present exactly when it was requested; a folder without the value omits
      // the key.
      EXPECT_EQ(f.contains("modseq"), c.items.ends_with("HIGHESTMODSEQ")) << path;
      if (f.contains("modseq")) {
        // A mod-sequence can take up to 63 bits, more than a double holds exactly, and as a string
        // it keeps all its digits.
        EXPECT_TRUE(f["modseq"].is_string()) << path;
      }
    }
    Lines sent{c.list_status ? "LIST \"\" \"*\" RETURN (SPECIAL-USE STATUS (" + c.items + "))" : "LIST \"\" \"*\""};
    if (!c.list_status)
      for (const auto& p : paths((*r)["folders"]))
        sent.push_back("STATUS \"" + encode_mailbox_name(p) + "\" (" + c.items + ")");
    EXPECT_EQ(commands(user, mark), sent);
  }
}

TEST_F(FolderRoutesOnDovecot, CreateOnBothSeparators) {
  struct Case {
    const char* name;
    char separator;
    Json body;
    std::string answer;  // "ok <json>" or the error message
    Lines sent;
  };
  // The separator has to be learned first, by LIST with an empty pattern at the top level or with
  // the parent's path, which also shows whether the parent exists. That is why "a.b" is refused
  // after one command, while "a/b" is refused without any. SUBSCRIBE follows a successful CREATE
  // and is skipped when the folder exists already. In "Entw&APw-rfe" the ü is written in modified
  // UTF-7: U+00FC gives the 6-bit groups 0, 15 and 48, which are A, P and w.
  const Case cases[] = {
      {"trimmed, top level", '/', {{"name", " Projekte "}},
       R"(ok {"name":"Projekte","path":"Projekte","role":"other","total":0,"unread":0})",
       {"LIST \"\" \"\"", "CREATE \"Projekte\"", "SUBSCRIBE \"Projekte\""}},
      {"below INBOX with a full stop", '.', {{"name", "Projekte"}, {"parent", "INBOX"}},
       R"(ok {"name":"Projekte","parent":"INBOX","path":"INBOX.Projekte","role":"other","total":0,"unread":0})",
       {"LIST \"\" \"INBOX\"", "CREATE \"INBOX.Projekte\"", "SUBSCRIBE \"INBOX.Projekte\""}},
      {"encoded name", '/', {{"name", "Entwürfe"}, {"parent", "Archive"}},
       R"(ok {"name":"Entwürfe","parent":"Archive","path":"Archive/Entwürfe","role":"other","total":0,"unread":0})",
       {"LIST \"\" \"Archive\"", "CREATE \"Archive/Entw&APw-rfe\"", "SUBSCRIBE \"Archive/Entw&APw-rfe\""}},
      {"a full stop in the name on a full-stop server", '.', {{"name", "a.b"}}, "Ungültiger Ordnername",
       {"LIST \"\" \"\""}},
      {"the same below a parent", '.', {{"name", "a.b"}, {"parent", "INBOX"}}, "Ungültiger Ordnername",
       {"LIST \"\" \"INBOX\""}},
      {"a slash in the name", '/', {{"name", "a/b"}}, "Ungültiger Ordnername", {}},
      {"exists already", '/', {{"name", "Vorhanden"}}, "Ordner konnte nicht angelegt werden",
       {"LIST \"\" \"\"", "CREATE \"Vorhanden\""}},
      {"parent not listed", '/', {{"name", "X"}, {"parent", "Fehlt"}}, "Übergeordneter Ordner nicht gefunden",
       {"LIST \"\" \"Fehlt\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = make_user(c.separator);
    seed(user, {{"folders", {{{"path", "Vorhanden"}}}}});
    auto a = account(user);
    warm_up(a);
    auto mark = rawlog_mark(user);
    RouteResult r = call(a, "createfolder", c.body);
    // Success and failure are folded into one string, so an unexpected error shows up as its
    // message instead of ending the loop.
    EXPECT_EQ(r ? "ok " + r->dump() : r.error().message, c.answer);
    EXPECT_EQ(commands(user, mark), c.sent);
  }
}

TEST_F(FolderRoutesOnDovecot, CreatedFolderIsListedAndSubscribed) {
  auto user = make_user('.');
  auto a = account(user);
  // The name matches a folder that already holds a role, but the path INBOX.Sent is new, so the
  // CREATE succeeds.
  RouteResult created = call(a, "createfolder", {{"name", "Sent"}, {"parent", "INBOX"}});
  ASSERT_TRUE(created.ok()) << created.error();
  // The answer knows no role; the listing gives INBOX.Sent none either, as
  // the special-use Sent already has it.
  RouteResult listed = call(a, "folders");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(by_path(*listed)["INBOX.Sent"], record("Sent", "other", 0, 0, "INBOX"));
  EXPECT_NE(subscriptions(user).find("INBOX.Sent"), std::string::npos) << subscriptions(user);
}

TEST_F(FolderRoutesOnDovecot, DeleteDeepestFirstLeavingSiblings) {
  auto user = make_user();
  seed(user, {{"folders",
               {{{"path", "A"}}, {{"path", "A/B"}}, {{"path", "A/B/C"}}, {{"path", "AB"}}, {{"path", "A/X"}}}},
              {"subscribe", {"A", "A/B", "A/B/C", "AB", "A/X"}}});
  auto a = account(user);
  warm_up(a);
  auto mark = rawlog_mark(user);
  RouteResult r = call(a, "deletefolder", {{"path", "A"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"ok", true}}));
  Lines sent = commands(user, mark);
  ASSERT_GE(sent.size(), 2u);
  // A/B and A/X have the same length: the listing's order decides.
  bool b_first = std::find(sent.begin(), sent.end(), "DELETE \"A/B\"") <
                 std::find(sent.begin(), sent.end(), "DELETE \"A/X\"");
  Lines middle = b_first ? Lines{"UNSUBSCRIBE \"A/B\"", "DELETE \"A/B\"", "UNSUBSCRIBE \"A/X\"", "DELETE \"A/X\""}
                         : Lines{"UNSUBSCRIBE \"A/X\"", "DELETE \"A/X\"", "UNSUBSCRIBE \"A/B\"", "DELETE \"A/B\""};
  // The first LIST finds the folder and its separator, the second supplies the candidates for
  // subfolders. Each folder is unsubscribed right before its deletion, and A itself comes last.
  Lines want{"LIST \"\" \"A\"", "LIST \"\" \"*\"", "UNSUBSCRIBE \"A/B/C\"", "DELETE \"A/B/C\""};
  want.insert(want.end(), middle.begin(), middle.end());
  want.insert(want.end(), {"UNSUBSCRIBE \"A\"", "DELETE \"A\""});
  EXPECT_EQ(sent, want);

  RouteResult listed = call(a, "folders");
  ASSERT_TRUE(listed.ok()) << listed.error();
  Json folders = by_path(*listed);
  EXPECT_TRUE(folders.contains("AB"));
  for (const char* gone : {"A", "A/B", "A/B/C", "A/X"}) EXPECT_FALSE(folders.contains(gone)) << gone;
  // "A/" occurs in the path of each subfolder of A but not in "AB", so one search covers all
  // three.
  std::string subs = subscriptions(user);
  EXPECT_NE(subs.find("AB"), std::string::npos) << subs;
  EXPECT_EQ(subs.find("A/"), std::string::npos) << subs;
}

// The session selected INBOX, which holds a message marked \Deleted by
// someone else; deleting another folder must leave that message in place:
// CLOSE would have expunged it.
TEST_F(FolderRoutesOnDovecot, ChangesNeverExpungeTheSelectedFolder) {
  struct Case {
    const char* name;
    Listener listener;
    const char* route;
    Json body;
    Lines sent;
  };
  // UNSELECT comes after the lookups and right before the first change. Where the server does not
  // offer it, the step is dropped without a replacement and INBOX stays selected.
  const Case cases[] = {
      {"delete with UNSELECT", Listener::Full, "deletefolder", {{"path", "Weg"}},
       {"LIST \"\" \"Weg\"", "LIST \"\" \"*\"", "UNSELECT", "UNSUBSCRIBE \"Weg\"", "DELETE \"Weg\""}},
      {"delete without UNSELECT", Listener::NoUnselect, "deletefolder", {{"path", "Weg"}},
       {"LIST \"\" \"Weg\"", "LIST \"\" \"*\"", "UNSUBSCRIBE \"Weg\"", "DELETE \"Weg\""}},
      {"rename with UNSELECT", Listener::Full, "renamefolder", {{"path", "Weg"}, {"name", "Neu"}},
       {"LIST \"\" \"Weg\"", "UNSELECT", "RENAME \"Weg\" \"Neu\"", "UNSUBSCRIBE \"Weg\"", "SUBSCRIBE \"Neu\""}},
      {"move without UNSELECT", Listener::NoUnselect, "movefolder", {{"path", "Weg"}, {"parent", "Archive"}},
       {"LIST \"\" \"Weg\"", "RENAME \"Weg\" \"Archive/Weg\"", "UNSUBSCRIBE \"Weg\"", "SUBSCRIBE \"Archive/Weg\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = make_user();
    seed(user, {{"folders",
                 {{{"path", "INBOX"}, {"messages", {{{"uid", 1}, {"flags", {"\\Deleted"}}}, {{"uid", 2}}}}},
                  {{"path", "Weg"}}}}});
    auto a = account(user, c.listener);
    // This leaves the account's session with INBOX selected, the state the route then starts from.
    // The lambda is a coroutine and captures nothing, so it does not depend on the life of a
    // closure.
    RouteResult selected = with_session(a, [](SessionLease& l) -> asio::awaitable<RouteResult> {
      auto s = co_await select_folder(l, "INBOX", false);
      if (!s) co_return err(std::move(s.error()));
      co_return Json(s->exists);
    });
    ASSERT_TRUE(selected.ok()) << selected.error();
    ASSERT_EQ(*selected, 2);
    // The mark is set after the SELECT, so the expected lists begin with the route's own LIST.
    auto mark = rawlog_mark(user);
    RouteResult r = call(a, c.route, c.body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(commands(user, mark), c.sent);
    auto status = doveadm("mailbox status -u " + user.user + " messages INBOX");
    // Both messages must still be there; an expunge of the one marked \Deleted would leave
    // messages=1.
    EXPECT_NE(status.value_or("?").find("messages=2"), std::string::npos) << status.value_or("?");
  }
}

TEST_F(FolderRoutesOnDovecot, RenameAndMove) {
  struct Case {
    const char* name;
    char separator;
    Json seed;
    const char* route;
    Json body;
    std::string answer;
    Lines sent;
  };
  // A successful change is RENAME, then UNSUBSCRIBE of the old path and SUBSCRIBE of the new one;
  // if RENAME fails, the subscriptions stay untouched. The inbox is turned down before any
  // command, also when written "Inbox", while a move into the folder itself is found after the
  // LIST that supplies the separator. Other paths are case-sensitive: "x" is not found although
  // "X" exists. A missing parent in movefolder means the top level, so "Projekte/2023" becomes
  // "2023". The answer says "other" even when the new name is "Papierkorb".
  const Case cases[] = {
      {"rename below INBOX with a full stop", '.', {{"path", "INBOX.Alt"}}, "renamefolder",
       {{"path", "INBOX.Alt"}, {"name", "Neu"}},
       R"(ok {"name":"Neu","parent":"INBOX","path":"INBOX.Neu","role":"other","total":0,"unread":0})",
       {"LIST \"\" \"INBOX.Alt\"", "RENAME \"INBOX.Alt\" \"INBOX.Neu\"", "UNSUBSCRIBE \"INBOX.Alt\"",
        "SUBSCRIBE \"INBOX.Neu\""}},
      {"rename: the new name holds the full stop", '.', {{"path", "INBOX.Alt"}}, "renamefolder",
       {{"path", "INBOX.Alt"}, {"name", "x.y"}}, "Ungültiger Ordnername", {"LIST \"\" \"INBOX.Alt\""}},
      {"rename at the top level to a role's name", '/', {{"path", "Alt"}}, "renamefolder",
       {{"path", "Alt"}, {"name", "Papierkorb"}},
       R"(ok {"name":"Papierkorb","path":"Papierkorb","role":"other","total":0,"unread":0})",
       {"LIST \"\" \"Alt\"", "RENAME \"Alt\" \"Papierkorb\"", "UNSUBSCRIBE \"Alt\"", "SUBSCRIBE \"Papierkorb\""}},
      {"rename onto an existing folder", '/', {{"path", "Alt"}}, "renamefolder", {{"path", "Alt"}, {"name", "Da"}},
       "Ordner konnte nicht umbenannt werden", {"LIST \"\" \"Alt\"", "RENAME \"Alt\" \"Da\""}},
      {"move below another folder", '/', {{"path", "Projekte/2023"}}, "movefolder",
       {{"path", "Projekte/2023"}, {"parent", "Archive"}},
       R"(ok {"name":"2023","parent":"Archive","path":"Archive/2023","role":"other","total":0,"unread":0})",
       {"LIST \"\" \"Projekte/2023\"", "RENAME \"Projekte/2023\" \"Archive/2023\"",
        "UNSUBSCRIBE \"Projekte/2023\"", "SUBSCRIBE \"Archive/2023\""}},
      {"move to the top level", '/', {{"path", "Projekte/2023"}}, "movefolder", {{"path", "Projekte/2023"}},
       R"(ok {"name":"2023","path":"2023","role":"other","total":0,"unread":0})",
       {"LIST \"\" \"Projekte/2023\"", "RENAME \"Projekte/2023\" \"2023\"", "UNSUBSCRIBE \"Projekte/2023\"",
        "SUBSCRIBE \"2023\""}},
      {"move into itself", '/', {{"path", "Projekte/2023"}}, "movefolder",
       {{"path", "Projekte/2023"}, {"parent", "Projekte/2023/X"}},
       "Ein Ordner kann nicht in sich selbst verschoben werden", {"LIST \"\" \"Projekte/2023\""}},
      {"the inbox stays", '/', {{"path", "X"}}, "movefolder", {{"path", "Inbox"}, {"parent", "X"}},
       "Der Posteingang lässt sich nicht löschen oder umbenennen", {}},
      {"a folder not listed", '/', {{"path", "X"}}, "deletefolder", {{"path", "x"}}, "Ordner nicht gefunden",
       {"LIST \"\" \"x\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = make_user(c.separator);
    // "Da" exists for each case, but it matters in the one that renames "Alt" onto it and has to
    // fail.
    seed(user, {{"folders", {c.seed, {{"path", "Da"}}}}});
    auto a = account(user);
    warm_up(a);
    auto mark = rawlog_mark(user);
    RouteResult r = call(a, c.route, c.body);
    EXPECT_EQ(r ? "ok " + r->dump() : r.error().message, c.answer);
    EXPECT_EQ(commands(user, mark), c.sent);
  }
}

}  // namespace
}  // namespace qdx::mail
