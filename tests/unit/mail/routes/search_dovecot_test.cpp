// The route "search" against Dovecot, through mail_call's dispatcher: the
// 50 highest matches per folder, umlauts with LITERAL+, LITERAL- or neither,
// dates, and the first failing folder failing the whole route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/file_setup.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::backslash_date_folder;
using qdx::test::Json;
using qdx::test::Lines;
using qdx::test::Listener;
using Uids = std::vector<std::uint32_t>;

class SearchOnDovecot : public qdx::test::RouteTest {};

// Seven bytes in UTF-8. The long query below adds 4097 - 7 = 4090 times x and so is one byte over
// the limit.
const std::string kMueller = "M\xc3\xbcller";
// Longer than LITERAL- lets go unsynchronised (4096 bytes).
const std::string kLongMueller = kMueller + std::string(4097 - kMueller.size(), 'x');

// This binary's reduced listeners announce LITERAL- without LITERAL+; set
// before the harness starts Dovecot.
[[maybe_unused]] const bool kLiteralMinus =
    qdx::test::before_file_tests(__FILE__, [] { ::setenv("QDX_REDUCED_CAPS", "IMAP4rev1 LITERAL-", 1); });

// Keeps the order of the answer, so comparing with a list also checks the sorting. A message
// without a uid throws instead of being skipped.
Uids uids_of(const Json& messages) {
  Uids out;
  for (const auto& m : messages) out.push_back(m.at("uid").get<std::uint32_t>());
  return out;
}

TEST_F(SearchOnDovecot, HighestFiftyOfEachFolderHighestFirst) {
  auto user = make_user();
  // INBOX has more matches than the limit of 50. In Archiv the first message does not match, so
  // UID 2 is the one expected there.
  seed(user, {{"folders",
               {{{"path", "INBOX"}, {"generate", {{"count", 120}, {"subject", "Bericht {n}"}}}},
                {{"path", "Archiv"},
                 {"messages", {{{"subject", "Anderes"}}, {{"subject", "Bericht alt"}, {"flags", {"\\Seen"}}}}}}}}});
  auto a = account(user);
  // Warming up comes before the mark, so the commands read later begin with the route's own SELECT
  // and not with the login.
  warm_up(a);
  auto mark = rawlog_mark(user);
  auto r = call(a, "search", {{"query", "Bericht"}, {"paths", {"INBOX", "Archiv", 7}}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u) << "the number is no path";
  EXPECT_EQ((*r)[0].at("path"), "INBOX");
  Uids want;
  // Counts from 120 down to 71, which is 50 UIDs.
  for (std::uint32_t u = 120; u > 70; --u) want.push_back(u);
  EXPECT_EQ(uids_of((*r)[0].at("messages")), want);
  EXPECT_EQ((*r)[0].at("messages")[0].at("subject"), "Bericht 120");
  // The messages are taken from the answer itself, so this line checks the path and that the
  // object has no further keys. The messages are checked separately below.
  EXPECT_EQ((*r)[1], (Json{{"path", "Archiv"}, {"messages", (*r)[1].at("messages")}}));
  EXPECT_EQ(uids_of((*r)[1].at("messages")), (Uids{2}));
  EXPECT_TRUE((*r)[1].at("messages")[0].at("seen").get<bool>());
  const std::string criteria = "OR OR OR SUBJECT \"Bericht\" FROM \"Bericht\" TO \"Bericht\" BODY \"Bericht\"";
  Lines sent = commands(user, mark);
  // A lower bound, because the fetch and the commands for Archiv follow. Without it, sent[0] and
  // sent[1] could read past the end.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "SELECT \"INBOX\" (CONDSTORE)");
  EXPECT_EQ(sent[1], "UID SEARCH " + criteria);
  // Asked through doveadm, outside the client's session. An empty output means that no message in
  // INBOX became \Seen through the search and the summaries.
  EXPECT_EQ(doveadm("search -u " + user.user + " mailbox INBOX SEEN"), "") << "reading never sets \\Seen";

  // Absent paths: nothing to search, nothing sent.
  mark = rawlog_mark(user);
  auto none = call(a, "search", {{"query", "Bericht"}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, Json::array());
  EXPECT_TRUE(commands(user, mark).empty());
}

TEST_F(SearchOnDovecot, UmlautsAsLiteralsOrQuoted) {
  // The rawlog line(s) of the command, joined by "|": literals announced
  // as `open`+n+`close`, or quoted strings.
  auto four = [](const std::string& q, const char* open, const char* close) {
    std::string item = open == std::string("\"") ? "\"" + q + "\"" : open + std::to_string(q.size()) + close + "|" + q;
    return "UID SEARCH CHARSET UTF-8 OR OR OR SUBJECT " + item + " FROM " + item + " TO " + item + " BODY " + item;
  };
  struct Case {
    const char* name;
    Listener listener;
    std::string query;
    std::string search;
    bool found;  // the seeded Müller message matches
  };
  // The long query matches nothing, but its case still shows that the client waits for the server
  // and completes the command: the route succeeds with an empty list. Its literal is announced as
  // {4097}, without the plus.
  const Case cases[] = {
      {"LITERAL+", Listener::Full, kMueller, four(kMueller, "{", "+}"), true},
      {"no LITERAL+", Listener::NoLiteralPlus, kMueller, four(kMueller, "\"", "\""), true},
      // LITERAL-: up to 4096 bytes unsynchronised, longer ones wait for "+".
      {"LITERAL- short", Listener::Reduced, kMueller, four(kMueller, "{", "+}"), true},
      {"LITERAL- beyond 4096 bytes", Listener::Reduced, kLongMueller, four(kLongMueller, "{", "}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = make_user();
    // The first subject is stored as an encoded word, so a match shows that the server searches
    // the decoded text. "Mueller" is there to show that ü and ue are not treated as the same.
    seed(user, {{"folders",
                 {{{"path", "INBOX"},
                   {"messages",
                    {{{"subject", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_von_M=C3=BCller?="}}, {{"subject", "Mueller"}}}}}}}});
    auto a = account(user, c.listener);
    warm_up(a);
    auto mark = rawlog_mark(user);
    auto r = call(a, "search", {{"query", c.query}, {"paths", {"INBOX"}}});
    ASSERT_TRUE(r.ok()) << r.error();
    if (c.found) {
      EXPECT_EQ(uids_of((*r)[0].at("messages")), (Uids{1}));
      EXPECT_EQ((*r)[0].at("messages")[0].at("subject"), "Grüße von " + kMueller);
    } else {
      EXPECT_EQ(uids_of((*r)[0].at("messages")), Uids{});
    }
    Lines sent = commands(user, mark);
    std::string joined;
    // Starts at 1 to leave out the SELECT and stops at the first UID FETCH, so just the lines of
    // the search are joined. When nothing matches there need be no fetch, and the loop runs to the
    // end.
    for (std::size_t i = 1; i < sent.size() && sent[i].rfind("UID FETCH", 0) != 0; ++i)
      joined += (joined.empty() ? "" : "|") + sent[i];
    EXPECT_EQ(joined, c.search);
  }
}

TEST_F(SearchOnDovecot, DatesAndFailures) {
  auto user = make_user();
  // UIDs 1, 2 and 3 in the order of their dates, 1, 10 and 20 March.
  seed(user, {{"folders",
               {{{"path", "INBOX"},
                 {"messages",
                  {{{"date", "2024-03-01T10:00:00Z"}}, {{"date", "2024-03-10T10:00:00Z"}}, {{"date", "2024-03-20T10:00:00Z"}}}}}}}});
  auto a = account(user);
  warm_up(a);
  auto mark = rawlog_mark(user);
  // SINCE includes its day and BEFORE excludes it, so 5 to 14 March remain and only UID 2, of 10
  // March, fits. The blanks in the second date are gone from the command.
  auto dated = call(a, "search",
                    {{"query", "Nachricht"}, {"paths", {"INBOX"}}, {"since", "2024-03-05"}, {"before", "2024 - 03 - 15"}});
  ASSERT_TRUE(dated.ok()) << dated.error();
  EXPECT_EQ(uids_of((*dated)[0].at("messages")), (Uids{2}));
  Lines sent = commands(user, mark);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1],
            "UID SEARCH OR OR OR SUBJECT \"Nachricht\" FROM \"Nachricht\" TO \"Nachricht\" BODY \"Nachricht\" "
            "SINCE 5-Mar-2024 BEFORE 15-Mar-2024");

  // The dotted date gives no search date, so the search runs without SINCE and returns all three
  // messages.
  auto ignored = call(a, "search", {{"query", "Nachricht"}, {"paths", {"INBOX"}}, {"since", "05.03.2024"}});
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(uids_of((*ignored)[0].at("messages")), (Uids{3, 2, 1})) << "a date in another form is ignored";

  // INBOX is found and has matches, yet the caller gets just the error and no partial list.
  auto second_missing = call(a, "search", {{"query", "Nachricht"}, {"paths", {"INBOX", "Fehlt"}}});
  ASSERT_FALSE(second_missing.ok());
  EXPECT_EQ(second_missing.error(), (MailError{500, MailErrorKind::server, "Ordner Fehlt konnte nicht geöffnet werden", {}}));

  // A new mark, so that the last check covers the two refused calls and not the searches before
  // them.
  mark = rawlog_mark(user);
  auto line_end = call(a, "search", {{"query", "a\r\nA1 DELETE INBOX"}, {"paths", {"INBOX"}}});
  ASSERT_FALSE(line_end.ok());
  EXPECT_EQ(line_end.error(), (MailError{400, MailErrorKind::bad, "Ungültige Zeichen in der Anfrage", {}}));
  // An empty query is answered like a missing field. Sent on, it would be a search for an empty
  // string, which IMAP defines as matching any message that has the field.
  auto no_query = call(a, "search", {{"query", ""}, {"paths", {"INBOX"}}});
  ASSERT_FALSE(no_query.ok());
  EXPECT_EQ(no_query.error().message, "Feld „query“ fehlt");
  EXPECT_TRUE(commands(user, mark).empty()) << "refused before anything is sent";
}

TEST_F(SearchOnDovecot, BackslashAtTheEndOfADateCommentFallsBackToTheInternalDate) {
  auto user = make_user();
  seed(user, {{"folders", {backslash_date_folder()}}});
  auto a = account(user);
  auto r = call(a, "search", {{"query", "Bericht"}, {"paths", {"INBOX"}}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  const Json& messages = (*r)[0].at("messages");
  // Both messages must come back: a date that cannot be read costs neither its own message nor its
  // neighbour. UID 2 is the one whose date is replaced.
  EXPECT_EQ(uids_of(messages), (Uids{2, 1}));
  EXPECT_EQ(messages[0].at("date"), "2024-03-06T09:10:11.000Z") << "INTERNALDATE stands in";
  EXPECT_EQ(messages[1].at("subject"), "Bericht heil");
}

}  // namespace
}  // namespace qdx::mail
