// The flag routes through mail_call against Dovecot: the STORE texts the
// server received and the flags it then holds.
#include <gtest/gtest.h>

#include "changes_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using qdx::test::Lines;
using Flags = std::vector<std::string>;

// Runs the routes flag and markallread on a live server and compares the answers, the logged
// commands and, after changes, the flags read back. Each test makes its own user. Where whole
// command lists are compared, warm_up comes before rawlog_mark, so that the list starts with the
// call under test. One account serves all calls of a test, so the selected folder and the flags
// carry over from one call to the next.
class FlagsOnDovecot : public ChangesOnDovecot {};

TEST_F(FlagsOnDovecot, FlagSetsAndClearsOnOneSelection) {
  auto user = make_user();
  seed(user, {{"folders", {{{"path", "INBOX"}, {"messages", {{{"uid", 41}}, {{"uid", 42}, {"flags", {"\\Flagged"}}}}}}}}});
  auto a = account(user);
  warm_up(a);
  auto mark = rawlog_mark(user);
  // The order matters: the first call causes the one SELECT, the second has no "on" and therefore
  // clears \Flagged, and the third reaches another message in the same selection.
  const Json calls[] = {
      {{"flag", "seen"}, {"path", "INBOX"}, {"uid", 42}, {"on", true}},
      {{"flag", "flagged"}, {"path", "INBOX"}, {"uid", 42}},
      {{"flag", "flagged"}, {"path", "INBOX"}, {"uid", 41}, {"on", true}},
  };
  for (const Json& body : calls) {
    auto r = call(a, "flag", body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"ok", true}}));
  }
  // The pooled session still has INBOX selected after the first call.
  EXPECT_EQ(commands(user, mark), (Lines{"SELECT \"INBOX\" (CONDSTORE)", "UID STORE 42 +FLAGS.SILENT (\\Seen)",
                                         "UID STORE 42 -FLAGS.SILENT (\\Flagged)",
                                         "UID STORE 41 +FLAGS.SILENT (\\Flagged)"}));
  // UID 42 began with \Flagged, gained \Seen and lost \Flagged; UID 41 began with none.
  EXPECT_EQ(flags_of(a, "INBOX"), (std::map<std::uint32_t, Flags>{{41, {"\\Flagged"}}, {42, {"\\Seen"}}}));
}

// UID 0 goes out as asked and Dovecot refuses it; a UID the folder does not
// hold changes nothing, and Dovecot says OK.
TEST_F(FlagsOnDovecot, UidsTheFolderDoesNotHold) {
  auto user = make_user();
  seed(user, {{"folders", {folder("INBOX", 1)}}});
  auto a = account(user);
  struct Case {
    int uid;
    bool ok;
  };
  for (const Case c : {Case{0, false}, Case{77, true}}) {
    SCOPED_TRACE(c.uid);
    auto mark = rawlog_mark(user);
    auto r = call(a, "flag", {{"flag", "seen"}, {"path", "INBOX"}, {"uid", c.uid}, {"on", true}});
    Lines sent = commands(user, mark);
    // There is no warm_up in this test, so other commands may precede the STORE and the last one
    // alone is compared. back() needs a list that is not empty.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "UID STORE " + std::to_string(c.uid) + " +FLAGS.SILENT (\\Seen)");
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "Markierung konnte nicht gesetzt werden");
    }
  }
  EXPECT_EQ(flags_of(a, "INBOX"), (std::map<std::uint32_t, Flags>{{1, {}}}));
}

TEST_F(FlagsOnDovecot, MarkAllReadInThreeCommandsAtMost) {
  auto user = make_user();
  seed(user, {{"folders",
               {{{"path", "INBOX"},
                 {"messages",
                  {{{"uid", 1}, {"flags", {"\\Seen"}}},
                   {{"uid", 3}},
                   {{"uid", 4}, {"flags", {"\\Flagged"}}},
                   {{"uid", 5}},
                   {{"uid", 9}}}}},
                folder("Leer", 0),
                folder("Gelesen", 2, {"\\Seen"})}}});
  auto a = account(user);
  warm_up(a);
  struct Case {
    const char* name;
    const char* path;
    Lines sent;
    std::size_t count;
  };
  // The cases build on each other: the second finds nothing unseen because the first marked it
  // all. Of the UIDs 1, 3, 4, 5 and 9, the first is read already, and the other four shrink to the
  // set 3:5,9. An empty folder is known from the SELECT, so the SEARCH is saved.
  const Case cases[] = {
      {"four unseen in one STORE", "INBOX",
       {"SELECT \"INBOX\" (CONDSTORE)", "UID SEARCH UNSEEN", "UID STORE 3:5,9 +FLAGS.SILENT (\\Seen)"}, 4},
      {"selected already: SELECT again, nothing unseen left", "INBOX",
       {"SELECT \"INBOX\" (CONDSTORE)", "UID SEARCH UNSEEN"}, 0},
      {"empty folder: SELECT only", "Leer", {"SELECT \"Leer\" (CONDSTORE)"}, 0},
      {"all read: no STORE", "Gelesen", {"SELECT \"Gelesen\" (CONDSTORE)", "UID SEARCH UNSEEN"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mark = rawlog_mark(user);
    auto r = call(a, "markallread", {{"path", c.path}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"count", c.count}, {"ok", true}}));
    EXPECT_EQ(commands(user, mark), c.sent);
  }
  // UID 4 keeps \Flagged, because +FLAGS adds to the flags a message has instead of replacing
  // them.
  EXPECT_EQ(flags_of(a, "INBOX"), (std::map<std::uint32_t, Flags>{{1, {"\\Seen"}},
                                                                   {3, {"\\Seen"}},
                                                                   {4, {"\\Flagged", "\\Seen"}},
                                                                   {5, {"\\Seen"}},
                                                                   {9, {"\\Seen"}}}));
}

TEST_F(FlagsOnDovecot, MissingFolder) {
  auto user = make_user();
  auto a = account(user);
  auto r = call(a, "markallread", {{"path", "Gibt es nicht"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (MailError{500, MailErrorKind::server, "Ordner Gibt es nicht konnte nicht geöffnet werden",
                                  std::nullopt}));
}

}  // namespace
}  // namespace qdx::mail
