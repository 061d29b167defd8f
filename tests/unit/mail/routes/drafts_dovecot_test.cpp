// Drafts against Dovecot: deletedraft through mail_call, and savedraft's
// steps after the message build (the builder stands in here with a fixed
// message): the commands from the rawlog and what the folder keeps.
#include "mail/routes/drafts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "changes_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using qdx::test::Lines;
using qdx::test::RouteResult;
using Uids = std::vector<std::uint32_t>;

// Adds a way to look at the lookup and removal commands apart from the APPEND before them, which
// the save test checks on its own.
class DraftsOnDovecot : public ChangesOnDovecot {
 protected:
  // The commands from the first SELECT on: what followed the message.
  static Lines from_select(const Lines& sent) {
    // rfind with position 0 is a prefix test. If no SELECT was sent the result is empty, so the
    // comparison fails with a readable difference.
    auto at = std::find_if(sent.begin(), sent.end(), [](const std::string& l) { return l.rfind("SELECT ", 0) == 0; });
    return Lines(at, sent.end());
  }
};

// Every message is \Seen, so \Draft alone separates a draft from an ordinary message with the same
// Message-ID.
Json draft(std::uint32_t uid, const char* message_id, bool is_draft) {
  Json flags = is_draft ? Json{"\\Draft", "\\Seen"} : Json{"\\Seen"};
  return {{"uid", uid}, {"flags", flags}, {"message_id", message_id}};
}

TEST_F(DraftsOnDovecot, DeleteDraftTakesOnlyTheDraftsOfTheId) {
  auto user = make_user();
  // UIDs 1 to 4 all match the search, as SEARCH HEADER looks for a substring. Only 1 and 4 may go:
  // 2 is not a draft, and the header of 3 holds a second id before the wanted one. UID 5 has
  // another id and is never fetched.
  seed(user, {{"folders",
               {{{"path", "Drafts"},
                 {"messages",
                  {draft(1, "<d1@example.org>", true), draft(2, "<d1@example.org>", false),
                   {{"uid", 3},
                    {"flags", {"\\Draft"}},
                    {"raw", "Message-ID: <old@example.org> <d1@example.org>\r\nSubject: x\r\n\r\nx\r\n"}},
                   draft(4, "<d1@example.org>", true), draft(5, "<d2@example.org>", true)}}}}}});
  auto a = account(user);
  warm_up(a);
  // The mark is set after warm_up, so what was logged before it stays out of the comparison.
  auto mark = rawlog_mark(user);
  auto r = call(a, "deletedraft", {{"path", "Drafts"}, {"messageId", "<d1@example.org>"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"ok", true}}));
  // STORE has to come first, since EXPUNGE removes only messages marked \Deleted. Naming the UIDs
  // again spares messages that somebody else has marked.
  EXPECT_EQ(commands(user, mark),
            (Lines{"SELECT \"Drafts\" (CONDSTORE)", "UID SEARCH HEADER Message-ID \"<d1@example.org>\"",
                   "UID FETCH 1:4 (UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])",
                   "UID STORE 1,4 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 1,4"}));
  EXPECT_EQ(uids_of(a, "Drafts"), (Uids{2, 3, 5}));
}

// Stands in for the MIME builder: the record's Message-ID and subject.
Result<std::string, MailError> build_draft(const Account&, const OutgoingMail& m) {
  // The same input must give the same text, as the test builds the message a second time to learn
  // the size announced in APPEND.
  return "Message-ID: " + m.message_id.value_or("") + "\r\nSubject: " + m.subject + "\r\n\r\n" + m.body + "\r\n";
}

TEST_F(DraftsOnDovecot, SaveDraftReplacesOlderCopies) {
  struct Case {
    const char* name;
    Json extra;
    const char* message_id;  // written by the builder
    Lines after_select;
    Json uid;
    Uids left;
  };
  // The folder is seeded with 2, 5, 6 and 7, so the new message becomes 8. The search finds it
  // together with the older copies 2 and 6.
  const Lines lookup = {"SELECT \"Drafts\" (CONDSTORE)", "UID SEARCH HEADER Message-ID \"<s1@example.org>\"",
                        "UID FETCH 2,6,8 (UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"};
  auto with = [&](Lines more) {
    Lines l = lookup;
    l.insert(l.end(), more.begin(), more.end());
    return l;
  };
  // Of the messages found, 2 is an older draft and goes, 6 is no draft and stays, 8 is the new
  // one. The replaced message is checked by its own FETCH: 5 is a draft and joins the removal, 7
  // is only \Answered and stays. In the last case the written id differs from the one searched
  // for, 8 is not found, and without proof of the new copy nothing is deleted.
  const Case cases[] = {
      {"the older copy and the replaced draft", {{"replaceUid", 5}, {"replacePath", "Drafts"}}, "<s1@example.org>",
       with({"UID FETCH 5 (UID FLAGS)", "UID STORE 2,5 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 2,5"}), 8,
       {6, 7, 8}},
      {"the replaced message is no draft", {{"replaceUid", 7}, {"replacePath", "Drafts"}}, "<s1@example.org>",
       with({"UID FETCH 7 (UID FLAGS)", "UID STORE 2 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 2"}), 8, {5, 6, 7, 8}},
      // Only the older copy is found: Dovecot named the new one (APPENDUID).
      {"not found again: nothing removed", {{"replaceUid", 5}, {"replacePath", "Drafts"}}, "<umgeschrieben@example.org>",
       {"SELECT \"Drafts\" (CONDSTORE)", "UID SEARCH HEADER Message-ID \"<s1@example.org>\"",
        "UID FETCH 2,6 (UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"},
       nullptr, {2, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each case, so the UIDs start afresh and the saved draft is 8 every time.
    auto user = make_user();
    seed(user, {{"folders",
                 {{{"path", "Drafts"},
                   {"messages",
                    {draft(2, "<s1@example.org>", true), draft(5, "<other@example.org>", true),
                     draft(6, "<s1@example.org>", false), {{"uid", 7}, {"flags", {"\\Answered"}}}}}}}}});
    auto a = account(user);
    warm_up(a);
    auto mark = rawlog_mark(user);
    Json body = {{"mail", {{"subject", "Entwurf"}, {"body", "Text"}, {"messageId", "<s1@example.org>"}}},
                 {"path", "Drafts"}};
    body.update(c.extra);
    std::string written = c.message_id;
    auto r = with_session(a, [&](SessionLease& l) {
      return save_draft(l, body, a, [&](const Account& acc, const OutgoingMail& m) {
        // Changes the id only in the builder's copy; the route goes on searching for the one in
        // the request.
        OutgoingMail copy = m;
        copy.message_id = written;
        return build_draft(acc, copy);
      });
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"uid", c.uid}}));
    Lines sent = commands(user, mark);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "APPEND \"Drafts\" (\\Draft \\Seen) {" +
                                std::to_string(build_draft(a, OutgoingMail{.subject = "Entwurf", .body = "Text",
                                                                           .message_id = written})
                                                   ->size()) +
                                "}");
    EXPECT_EQ(from_select(sent), c.after_select);
    auto flags = flags_of(a, "Drafts");
    Uids left;
    for (const auto& [uid, f] : flags) left.push_back(uid);
    EXPECT_EQ(left, c.left);
    // Also holds in the last case: the saved draft is in the folder even though the answer has a
    // null uid.
    EXPECT_EQ(flags[8], (std::vector<std::string>{"\\Seen", "\\Draft"}));
  }
}

}  // namespace
}  // namespace qdx::mail
