// The routes "msgids" and "sizes" against Dovecot, through mail_call's
// dispatcher: pages of 2000 UIDs with their continuation point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using qdx::test::Lines;

class PagesOnDovecot : public qdx::test::RouteTest {};

TEST_F(PagesOnDovecot, PagesOf2000) {
  auto user = make_user();
  // INBOX ends up with UIDs 1 to 4500: three messages written out, then 4497 generated ones from
  // UID 4 on. UID 3 comes as raw source without a Message-ID, which makes the first page one id
  // shorter than its 2000 UIDs.
  seed(user, {{"folders",
               {{{"path", "INBOX"},
                 {"messages", {{{"size", 700}}, Json::object(), {{"raw", "Subject: ohne Kennung\r\n\r\nText\r\n"}}}},
                 {"generate", {{"count", 4497}, {"first", 4}}}},
                {{"path", "Genau"}, {"generate", {{"count", 2000}}}},
                {{"path", "Leer"}, {"messages", Json::array()}}}}});
  auto a = account(user);
  // Comes before the first mark, so the commands it sends stay out of the compared lists.
  warm_up(a);

  struct Page {
    Json after;
    std::size_t ids;
    Json next;
    std::string fetch;
  };
  // An after of -1 or of the text "5" gives the first page, just as 0 does, rather than an error.
  // The last row starts behind the highest UID: the search still runs but no fetch follows, hence
  // the empty string.
  const Page pages[] = {
      {0, 1999, 2000, "UID FETCH 1:2000"},
      {-1, 1999, 2000, "UID FETCH 1:2000"},
      {"5", 1999, 2000, "UID FETCH 1:2000"},
      {2000, 2000, 4000, "UID FETCH 2001:4000"},
      {4000, 500, nullptr, "UID FETCH 4001:4500"},
      {4500, 0, nullptr, ""},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.after.dump());
    auto mark = rawlog_mark(user);
    auto ids = call(a, "msgids", {{"path", "INBOX"}, {"after", p.after}});
    ASSERT_TRUE(ids.ok()) << ids.error();
    EXPECT_EQ(ids->at("ids").size(), p.ids) << "the message without Message-ID gives none";
    EXPECT_EQ(ids->at("next"), p.next);
    Lines sent = commands(user, mark);
    // A SELECT is expected in each round, although the sizes call of the round before used the
    // same folder.
    Lines want{"SELECT \"INBOX\" (CONDSTORE)", "UID SEARCH ALL"};
    if (!p.fetch.empty()) want.push_back(p.fetch + " (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
    EXPECT_EQ(sent, want);

    auto sizes = call(a, "sizes", {{"path", "INBOX"}, {"after", p.after}});
    ASSERT_TRUE(sizes.ok()) << sizes.error();
    // Entries here stand for messages, not ids, so the first page has 2000 where msgids has 1999.
    std::size_t count = p.fetch.empty() ? 0 : (p.next.is_null() ? 500 : 2000);
    EXPECT_EQ(sizes->at("sizes").size(), count);
    EXPECT_EQ(sizes->at("next"), p.next);
  }

  auto first = call(a, "msgids", {{"path", "INBOX"}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->at("ids")[0], "<seed.0.1@example.test>");
  // Index 2 already holds UID 4: UID 3 leaves no gap or null in the array.
  EXPECT_EQ(first->at("ids")[2], "<seed.0.4@example.test>");
  auto sizes = call(a, "sizes", {{"path", "INBOX"}});
  ASSERT_TRUE(sizes.ok());
  EXPECT_EQ(sizes->at("sizes")[0], (Json{{"size", 700}, {"uid", 1}}));

  // A full page names a continuation point even when nothing lies behind it; the client learns
  // that from the next call, which answers empty with next null.
  auto exact = call(a, "sizes", {{"path", "Genau"}});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->at("next"), 2000) << "a full page of exactly 2000";
  auto after_exact = call(a, "sizes", {{"path", "Genau"}, {"after", 2000}});
  ASSERT_TRUE(after_exact.ok());
  EXPECT_EQ(*after_exact, (Json{{"next", nullptr}, {"sizes", Json::array()}}));

  auto mark = rawlog_mark(user);
  auto empty = call(a, "msgids", {{"path", "Leer"}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (Json{{"ids", Json::array()}, {"next", nullptr}}));
  // With no messages in the folder, the SELECT is the only command: neither search nor fetch
  // follows.
  EXPECT_EQ(commands(user, mark), (Lines{"SELECT \"Leer\" (CONDSTORE)"}));

  auto no_path = call(a, "sizes", {{"after", 5}});
  ASSERT_FALSE(no_path.ok());
  EXPECT_EQ(no_path.error(), (MailError{400, MailErrorKind::bad, "Feld „path“ fehlt", {}}));
}

}  // namespace
}  // namespace qdx::mail
