// The move routes through mail_call against Dovecot, with and without the
// MOVE and UIDPLUS extensions: the commands the server received, the new
// UID, and where the messages are afterwards.
#include <gtest/gtest.h>

#include "changes_fixture.h"

namespace qdx::mail {
namespace {

// Adds nothing to ChangesOnDovecot; it only gives these tests a suite name of their own, while
// seeding, the command log and the UID lookups come from the base.
class MoveOnDovecot : public ChangesOnDovecot {};

TEST_F(MoveOnDovecot, MoveTellsTheNewUid) {
  struct Case {
    const char* name;
    // Selects what the server offers: Full has MOVE, NoMove lacks it but still has UID EXPUNGE,
    // and Reduced has neither, nor CONDSTORE, as its bare SELECT shows.
    Listener listener;
    Lines sent;
  };
  // Without MOVE the copy must come before the \Deleted mark, and the mark before the expunge; in
  // any other order a failed copy could cost the message. UID EXPUNGE 4 removes that message
  // alone, whereas plain EXPUNGE removes everything marked \Deleted in the folder.
  const Case cases[] = {
      {"MOVE", Listener::Full, {"SELECT \"INBOX\" (CONDSTORE)", "UID MOVE 4 \"Archiv\""}},
      {"copy, UID EXPUNGE", Listener::NoMove,
       {"SELECT \"INBOX\" (CONDSTORE)", "UID COPY 4 \"Archiv\"", "UID STORE 4 +FLAGS.SILENT (\\Deleted)",
        "UID EXPUNGE 4"}},
      {"copy, EXPUNGE", Listener::Reduced,
       {"SELECT \"INBOX\"", "UID COPY 4 \"Archiv\"", "UID STORE 4 +FLAGS.SILENT (\\Deleted)", "EXPUNGE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each row, because every row moves the same message. Archiv starts with two
    // messages, UIDs 1 and 2, so the moved one must become 3.
    auto [user, a, mark] = warm_user({{"folders",
                                       {{{"path", "INBOX"}, {"messages", {{{"uid", 3}}, {{"uid", 4}}, {{"uid", 5}}}}},
                                        {{"path", "Archiv"}, {"messages", {Json::object(), Json::object()}}}}}},
                                     c.listener);
    auto r = call(a, "move", {{"path", "INBOX"}, {"uid", 4}, {"destination", "Archiv"}});
    ASSERT_TRUE(r.ok()) << r.error();
    // Dovecot sends COPYUID even where it hides UIDPLUS.
    EXPECT_EQ(*r, (Json{{"uid", 3}}));
    EXPECT_EQ(commands(user, mark), c.sent);
    // The neighbours 3 and 5 stay, also where the whole folder was expunged, as they carry no
    // \Deleted mark.
    EXPECT_EQ(uids_of(a, "INBOX"), (Uids{3, 5}));
    EXPECT_EQ(uids_of(a, "Archiv"), (Uids{1, 2, 3}));
  }
}

TEST_F(MoveOnDovecot, MoveAsTheServerAnswers) {
  auto user = make_user();
  seed(user, {{"folders", {folder("INBOX", 2), folder("Entwürfe", 0)}}});
  auto a = account(user);
  struct Case {
    const char* name;
    Json body;
    const char* sent;
    std::optional<Json> answer;  // nothing: "Mail konnte nicht verschoben werden"
  };
  // The rows share one mailbox and build on each other. UID 1 leaves for Entwürfe; UID 2 survives
  // the refused move and is then moved into INBOX itself, where it becomes 3. For UID 9 the server
  // has nothing to move and still says OK, so the route succeeds with a null uid.
  const Case cases[] = {
      {"folder name in modified UTF-7", {{"path", "INBOX"}, {"uid", 1}, {"destination", "Entwürfe"}},
       "UID MOVE 1 \"Entw&APw-rfe\"", Json{{"uid", 1}}},
      {"no such folder", {{"path", "INBOX"}, {"uid", 2}, {"destination", "Fehlt"}}, "UID MOVE 2 \"Fehlt\"",
       std::nullopt},
      // No shortcut: the server decides, and Dovecot gives it a new UID.
      {"into the folder itself", {{"path", "INBOX"}, {"uid", 2}, {"destination", "INBOX"}}, "UID MOVE 2 \"INBOX\"",
       Json{{"uid", 3}}},
      {"a UID the folder does not hold", {{"path", "INBOX"}, {"uid", 9}, {"destination", "Entwürfe"}},
       "UID MOVE 9 \"Entw&APw-rfe\"", Json{{"uid", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mark = rawlog_mark(user);
    auto r = call(a, "move", c.body);
    Lines sent = commands(user, mark);
    // Calling back() on an empty list would be undefined, so the test stops here if nothing was
    // sent.
    ASSERT_FALSE(sent.empty());
    // Only the last command is compared, so it makes no difference whether a SELECT came before
    // it.
    EXPECT_EQ(sent.back(), c.sent);
    if (c.answer) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.answer);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), (MailError{500, MailErrorKind::server, "Mail konnte nicht verschoben werden", std::nullopt}));
    }
  }
  // UID 1 has gone, and 2 lives on as 3.
  EXPECT_EQ(uids_of(a, "INBOX"), (Uids{3}));
}

TEST_F(MoveOnDovecot, MoveAllWithAndWithoutMove) {
  struct Case {
    const char* name;
    Listener listener;
    Lines sent;
  };
  // MOVE 1:* uses sequence numbers and needs no search. The copying ways first ask for the UIDs
  // and shorten 1, 2, 3, 4, 5, 9 to 1:5,9; the gap keeps UIDs that were never found out of the
  // set.
  const Case cases[] = {
      {"MOVE of 1:*", Listener::Full, {"SELECT \"INBOX\" (CONDSTORE)", "MOVE 1:* \"Archiv\""}},
      {"copy, UID EXPUNGE", Listener::NoMove,
       {"SELECT \"INBOX\" (CONDSTORE)", "UID SEARCH ALL", "UID COPY 1:5,9 \"Archiv\"",
        "UID STORE 1:5,9 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 1:5,9"}},
      {"copy, EXPUNGE", Listener::Reduced,
       {"SELECT \"INBOX\"", "UID SEARCH ALL", "UID COPY 1:5,9 \"Archiv\"", "UID STORE 1:5,9 +FLAGS.SILENT (\\Deleted)",
        "EXPUNGE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // folder() supplies UIDs 1 to 5, and the message added below with UID 9 makes the gap.
    Json inbox = folder("INBOX", 5);
    inbox["messages"].push_back({{"uid", 9}, {"flags", {"\\Seen"}}});
    auto [user, a, mark] = warm_user({{"folders", {inbox, folder("Archiv", 0)}}}, c.listener);
    auto r = call(a, "moveall", {{"path", "INBOX"}, {"destination", "Archiv"}});
    ASSERT_TRUE(r.ok()) << r.error();
    // The count has to be the same for all three ways, although the MOVE way never lists the UIDs.
    EXPECT_EQ(*r, (Json{{"count", 6}, {"ok", true}}));
    EXPECT_EQ(commands(user, mark), c.sent);
    EXPECT_TRUE(uids_of(a, "INBOX").empty());
    EXPECT_EQ(flags_of(a, "Archiv").size(), 6u);
  }
}

TEST_F(MoveOnDovecot, MoveAllCountsAndRefusals) {
  auto user = make_user();
  seed(user, {{"folders", {folder("Gross", 120), folder("Leer", 0), folder("Archiv", 0)}}});
  auto a = account(user);
  warm_up(a);
  struct Case {
    const char* name;
    Json body;
    Lines sent;
    std::optional<std::size_t> count;  // nothing: "Mails konnten nicht verschoben werden"
  };
  // The refused move comes first, while Gross is still full; the next row empties it. An empty
  // folder ends after the SELECT, and equal paths end before it.
  const Case cases[] = {
      {"no such folder: everything stays", {{"path", "Gross"}, {"destination", "Fehlt"}},
       {"SELECT \"Gross\" (CONDSTORE)", "MOVE 1:* \"Fehlt\""}, std::nullopt},
      {"120 messages in one command", {{"path", "Gross"}, {"destination", "Archiv"}},
       {"SELECT \"Gross\" (CONDSTORE)", "MOVE 1:* \"Archiv\""}, 120},
      {"empty folder: SELECT only", {{"path", "Leer"}, {"destination", "Archiv"}}, {"SELECT \"Leer\" (CONDSTORE)"}, 0},
      {"into itself: nothing sent", {{"path", "Archiv"}, {"destination", "Archiv"}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mark = rawlog_mark(user);
    auto r = call(a, "moveall", c.body);
    // Checked before the outcome, so that the commands are compared for refused moves too.
    EXPECT_EQ(commands(user, mark), c.sent);
    if (c.count) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, (Json{{"count", *c.count}, {"ok", true}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "Mails konnten nicht verschoben werden");
      EXPECT_EQ(uids_of(a, "Gross").size(), 120u);
    }
  }
  // Only the 120 from Gross arrive; the rows for the empty folder and for Archiv itself add
  // nothing.
  EXPECT_EQ(uids_of(a, "Archiv").size(), 120u);
}

}  // namespace
}  // namespace qdx::mail
