// The route "expunge" through mail_call against Dovecot: the whole folder
// by message numbers, or the UIDs asked for, with and without UIDPLUS.
#include <gtest/gtest.h>

#include "changes_fixture.h"

namespace qdx::mail {
namespace {

class ExpungeOnDovecot : public ChangesOnDovecot {};

TEST_F(ExpungeOnDovecot, AllOrTheUidsAsked) {
  struct Case {
    const char* name;
    Listener listener;
    Json body;
    Lines sent;
    std::size_t count;
    Uids left;
  };
  const Case cases[] = {
      {"all", Listener::Full, {{"path", "INBOX"}, {"all", true}},
       {"SELECT \"INBOX\" (CONDSTORE)", "STORE 1:* +FLAGS.SILENT (\\Deleted)", "EXPUNGE"}, 7, {}},
      {"empty folder", Listener::Full, {{"path", "Leer"}, {"all", true}}, {"SELECT \"Leer\" (CONDSTORE)"}, 0, {}},
      // Counted as read, repeats included.
      {"UIDs with UIDPLUS", Listener::Full, {{"path", "INBOX"}, {"uids", {5, 5, 7}}},
       {"SELECT \"INBOX\" (CONDSTORE)", "UID STORE 5,7 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 5,7"}, 3,
       {1, 2, 3, 4, 6}},
      // The folder-wide EXPUNGE takes 6 along, marked by someone else.
      {"UIDs without UIDPLUS", Listener::NoUidplus, {{"path", "INBOX"}, {"uids", {5, 7}}},
       {"SELECT \"INBOX\" (CONDSTORE)", "UID STORE 5,7 +FLAGS.SILENT (\\Deleted)", "EXPUNGE"}, 2, {1, 2, 3, 4}},
      {"unusable entries skipped", Listener::Full, {{"path", "INBOX"}, {"uids", {3, "x", 0, 4294967295u, 5, -2}}},
       {"SELECT \"INBOX\" (CONDSTORE)", "UID STORE 3,5,4294967295 +FLAGS.SILENT (\\Deleted)",
        "UID EXPUNGE 3,5,4294967295"},
       3, {1, 2, 4, 6, 7}},
      {"all false and no uids", Listener::Full, {{"path", "INBOX"}, {"all", false}}, {"SELECT \"INBOX\" (CONDSTORE)"}, 0,
       {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json inbox = folder("INBOX", 7);
    inbox["messages"][5]["flags"] = {"\\Deleted"};
    auto [user, a, mark] = warm_user({{"folders", {inbox, folder("Leer", 0)}}}, c.listener);
    auto r = call(a, "expunge", c.body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"count", c.count}, {"ok", true}}));
    EXPECT_EQ(commands(user, mark), c.sent);
    if (c.body["path"] == "INBOX") {
      EXPECT_EQ(uids_of(a, "INBOX"), c.left);
    }
  }
}

// With UIDs the folder is selected only when needed; with all it is
// selected again for a current count.
TEST_F(ExpungeOnDovecot, SelectsAsNeeded) {
  auto user = make_user();
  seed(user, {{"folders", {folder("INBOX", 3)}}});
  auto a = account(user);
  ASSERT_TRUE(call(a, "flag", {{"flag", "seen"}, {"path", "INBOX"}, {"uid", 1}, {"on", true}}).ok());
  auto mark = rawlog_mark(user);
  auto some = call(a, "expunge", {{"path", "INBOX"}, {"uids", {1}}});
  ASSERT_TRUE(some.ok()) << some.error();
  auto all = call(a, "expunge", {{"path", "INBOX"}, {"all", true}});
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, (Json{{"count", 2}, {"ok", true}}));
  EXPECT_EQ(commands(user, mark), (Lines{"UID STORE 1 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 1",
                                         "SELECT \"INBOX\" (CONDSTORE)", "STORE 1:* +FLAGS.SILENT (\\Deleted)",
                                         "EXPUNGE"}));
}

}  // namespace
}  // namespace qdx::mail
