// Folder selection against Dovecot, with the commands the client sent read
// from the server's rawlog: CONDSTORE or not, no SELECT for a folder that
// is still selected on a pooled session, and leaving a folder without the
// expunge of CLOSE.
#include "mail/routes/select.h"

#include <gtest/gtest.h>

#include <string>

#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using qdx::test::Lines;
using qdx::test::Listener;
using qdx::test::RouteResult;

// select_folder and close_folder work on a session lease, so the tests run them in coroutines
// passed to with_session and compare the result as JSON.
class FolderSelectionOnDovecot : public qdx::test::RouteTest {
 protected:
  // One message per UID in INBOX.
  void seed_inbox(const qdx::test::TestUser& user, Json messages) {
    seed(user, {{"folders", {{{"path", "INBOX"}, {"messages", std::move(messages)}}}}});
  }
};

// UIDVALIDITY and UIDNEXT are left out when the server did not report them, so a test can tell
// absent from zero. The mod-sequence value is the server's own choice, so just its presence is
// kept.
Json state_json(const imap::MailboxState& s) {
  Json j{{"exists", s.exists}};
  if (s.uidvalidity) j["uidvalidity"] = *s.uidvalidity;
  if (s.uidnext) j["uidnext"] = *s.uidnext;
  j["modseq"] = s.highest_modseq.has_value();
  return j;
}

TEST_F(FolderSelectionOnDovecot, CondstoreWhereTheServerHasIt) {
  struct Case {
    const char* name;
    Listener listener;
    const char* command;
  };
  const Case cases[] = {
      {"CONDSTORE", Listener::Full, "SELECT \"INBOX\" (CONDSTORE)"},
      {"no CONDSTORE", Listener::NoCondstore, "SELECT \"INBOX\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = make_user();
    // The second message has UID 9, so the next UID must be 10 although the folder holds two
    // messages.
    seed(user, {{"folders", {{{"path", "INBOX"}, {"uidvalidity", 4711}, {"messages", {Json::object(), {{"uid", 9}}}}}}}});
    auto a = account(user, c.listener);
    warm_up(a);
    auto mark = rawlog_mark(user);
    auto r = with_session(a, [](SessionLease& l) -> asio::awaitable<RouteResult> {
      auto s = co_await select_folder(l, "INBOX", false);
      if (!s) co_return err(std::move(s.error()));
      co_return state_json(*s);
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["exists"], 2);
    EXPECT_EQ((*r)["uidvalidity"], 4711);
    EXPECT_EQ((*r)["uidnext"], 10);
    // Without CONDSTORE the test leaves open whether a mod-sequence is reported. The command sent
    // is what counts there.
    if (c.listener == Listener::Full) {
      EXPECT_EQ((*r)["modseq"], true);
    }
    EXPECT_EQ(commands(user, mark), Lines{c.command});
  }
}

TEST_F(FolderSelectionOnDovecot, PooledSessionKeepsItsSelection) {
  auto user = make_user();
  seed_inbox(user, {Json::object(), Json::object()});
  auto a = account(user);
  // Each call takes a lease of its own, so a selection that lasts from one call to the next must
  // be kept with the pooled session. The inner lambda copies path and force.
  auto select = [&](const char* path, bool force) {
    return with_session(a, [=](SessionLease& l) -> asio::awaitable<RouteResult> {
      auto s = co_await select_folder(l, path, force);
      if (!s) co_return err(std::move(s.error()));
      co_return state_json(*s);
    });
  };
  warm_up(a);
  auto mark = rawlog_mark(user);
  auto first = select("INBOX", false);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["exists"], 2);
  auto second = select("INBOX", false);
  ASSERT_TRUE(second.ok()) << second.error();
  // The state is then just the default, so exists 0 does not mean an empty folder: INBOX holds two
  // messages. A caller that needs the counts has to pass force.
  EXPECT_EQ(*second, (Json{{"exists", 0}, {"modseq", false}})) << "a skipped SELECT reports nothing";
  auto forced = select("INBOX", true);
  ASSERT_TRUE(forced.ok()) << forced.error();
  EXPECT_EQ((*forced)["exists"], 2);
  // Three calls but two SELECTs: the first and the forced one.
  EXPECT_EQ(commands(user, mark), (Lines{"SELECT \"INBOX\" (CONDSTORE)", "SELECT \"INBOX\" (CONDSTORE)"}));
  EXPECT_EQ(rawlog(user).size(), 1u) << "all on the one pooled connection";
}

TEST_F(FolderSelectionOnDovecot, FailedSelectSelectsAgain) {
  auto user = make_user();
  seed(user, {{"folders", {{{"path", "INBOX"}}, {{"path", "Entwürfe"}}}}});
  auto a = account(user);
  warm_up(a);
  auto mark = rawlog_mark(user);
  auto r = with_session(a, [](SessionLease& l) -> asio::awaitable<RouteResult> {
    Json out = Json::array();
    // A failed SELECT leaves the server with no folder selected. The third path must therefore be
    // selected again although it was the last one opened successfully; skipping it would run later
    // commands without a folder.
    for (const char* path : {"Entwürfe", "Fehlt/Ä", "Entwürfe", "INBOX", "inbox"}) {
      auto s = co_await select_folder(l, path, false);
      // The error becomes an entry instead of ending the coroutine, so the remaining paths run on
      // the same session.
      out.push_back(s ? Json("ok") : Json(s.error().message));
    }
    co_return out;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{"ok", "Ordner Fehlt/Ä konnte nicht geöffnet werden", "ok", "ok", "ok"}));
  // Folder names travel in IMAP's modified UTF-7, where ü is &APw- and Ä is &AMQ-, while the error
  // text above shows the name as given. Five paths give five SELECTs. "inbox" counts as a new
  // folder too, although IMAP treats both spellings as INBOX; this costs one extra command.
  EXPECT_EQ(commands(user, mark),
            (Lines{"SELECT \"Entw&APw-rfe\" (CONDSTORE)", "SELECT \"Fehlt/&AMQ-\" (CONDSTORE)",
                   "SELECT \"Entw&APw-rfe\" (CONDSTORE)", "SELECT \"INBOX\" (CONDSTORE)",
                   "SELECT \"inbox\" (CONDSTORE)"}))
      << "paths differing in case are different folders";
}

// The reason close_folder never sends CLOSE: CLOSE expunges every \Deleted
// message of the selected folder, which a folder rename has no business
// doing.
TEST_F(FolderSelectionOnDovecot, CloseLeavesDeletedMessagesAlone) {
  struct Case {
    const char* name;
    Listener listener;
    Lines sent;
  };
  // Where the server lacks UNSELECT, close_folder sends no replacement. The folder stays selected
  // on the server, and only the client's memory of it is cleared.
  const Case cases[] = {
      {"UNSELECT", Listener::Full, {"SELECT \"INBOX\" (CONDSTORE)", "UNSELECT"}},
      {"without UNSELECT nothing", Listener::NoUnselect, {"SELECT \"INBOX\" (CONDSTORE)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = make_user();
    // The second of the three messages is \Deleted, so an expunge would leave two.
    seed_inbox(user, {Json::object(), {{"flags", {"\\Deleted"}}}, Json::object()});
    auto a = account(user, c.listener);
    warm_up(a);
    auto mark = rawlog_mark(user);
    auto r = with_session(a, [](SessionLease& l) -> asio::awaitable<RouteResult> {
      auto s = co_await select_folder(l, "INBOX", false);
      if (!s) co_return err(std::move(s.error()));
      auto closed = co_await close_folder(l);
      if (!closed) co_return err(std::move(closed.error()));
      // Read inside the lease, after closing. If the selection were still remembered, a later
      // select_folder for INBOX could skip a SELECT that the server needs.
      co_return Json(l.session.selected.has_value());
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, false) << "nothing remembered";
    EXPECT_EQ(commands(user, mark), c.sent);
    // Counted by doveadm, independently of the client's session. \Deleted messages count until
    // they are expunged.
    EXPECT_EQ(doveadm("mailbox status -u " + user.user + " messages INBOX"), "INBOX messages=3\n") << "the \\Deleted one is still there";
  }
}

TEST_F(FolderSelectionOnDovecot, NestedFoldersWithEitherSeparator) {
  for (char sep : {'/', '.'}) {
    SCOPED_TRACE(std::string(1, sep));
    auto user = make_user(sep);
    // The path uses the separator the user's mailbox was set up with and must reach the server
    // unchanged, as Archiv/2024 or Archiv.2024.
    std::string path = std::string("Archiv") + sep + "2024";
    seed(user, {{"folders", {{{"path", path}, {"messages", {Json::object()}}}}}});
    auto a = account(user);
    warm_up(a);
    auto mark = rawlog_mark(user);
    auto r = with_session(a, [&](SessionLease& l) -> asio::awaitable<RouteResult> {
      auto s = co_await select_folder(l, path, false);
      if (!s) co_return err(std::move(s.error()));
      co_return state_json(*s);
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["exists"], 1);
    EXPECT_EQ(commands(user, mark), Lines{"SELECT \"" + path + "\" (CONDSTORE)"});
  }
}

}  // namespace
}  // namespace qdx::mail
