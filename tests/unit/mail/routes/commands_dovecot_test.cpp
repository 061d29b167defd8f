// The message commands against Dovecot: the commands as the server's rawlog
// recorded them, their effect on the mailbox, and real refusals.
#include "mail/routes/commands.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/routes/select.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using qdx::test::Lines;
using qdx::test::Listener;
using qdx::test::RouteResult;
using UidList = std::vector<std::uint32_t>;

class RouteCommandsOnDovecot : public qdx::test::RouteTest {};

// A failed search becomes its message text, so it shows up as a mismatch with the expected array
// and the session can go on to the next step.
Json uid_json(const Result<UidList, MailError>& r) { return r ? Json(*r) : Json(r.error().message); }

// The commands run on one session, in order, because each search or fetch checks the effect of the
// step before it. Results are gathered in one Json and compared after the session, where a failed
// expectation can print them.
TEST_F(RouteCommandsOnDovecot, SearchStoreFetch) {
  auto user = make_user();
  seed(user, {{"folders",
               {{{"path", "INBOX"},
                 {"messages",
                  {{{"uid", 1}, {"flags", {"\\Seen"}}, {"size", 700}},
                   {{"uid", 4}},
                   {{"uid", 7}, {"flags", {"\\Flagged"}}}}}}}}});
  auto a = account(user);
  warm_up(a);
  // Taken after the warm-up, so that the commands of the login are not in the list and it begins
  // with SELECT.
  auto mark = rawlog_mark(user);
  auto r = with_session(a, [](SessionLease& l) -> asio::awaitable<RouteResult> {
    Json out;
    // With false the folder is opened by SELECT. STORE needs that, since a folder opened by
    // EXAMINE is read-only.
    auto s = co_await select_folder(l, "INBOX", false);
    if (!s) co_return err(std::move(s.error()));
    out["unseen"] = uid_json(co_await uid_search(l, "UNSEEN"));
    // Given out of order on purpose: the rawlog must show the set as 4,7.
    const UidList unseen{7, 4};
    auto stored = co_await store_flags(l, unseen, "+FLAGS.SILENT (\\Seen)");
    if (!stored) co_return err(std::move(stored.error()));
    out["unseen after"] = uid_json(co_await uid_search(l, "UNSEEN"));
    // .SILENT asks the server not to send the new flags back, so they are fetched separately.
    auto seven = co_await fetch_message(l, 7, "(UID FLAGS)");
    if (!seven) co_return err(std::move(seven.error()));
    // Two levels to check: a failed command has already returned above, while a message that does
    // not exist is an empty optional and becomes null here.
    out["flags of 7"] = *seven ? Json((*seven)->flags.value_or(std::vector<std::string>{})) : Json();
    const UidList all{1, 4, 7};
    auto sizes = co_await uid_fetch(l, all, "(UID RFC822.SIZE)");
    if (!sizes) co_return err(std::move(sizes.error()));
    // An answer without a UID would land under the key "0" and one without a size would count as
    // 0, so neither is lost from the comparison.
    for (const auto& f : *sizes) out["sizes"][std::to_string(f.uid.value_or(0))] = f.rfc822_size.value_or(0);
    co_return out;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["unseen"], Json({4, 7}));
  EXPECT_EQ((*r)["unseen after"], Json::array());
  // \Flagged was seeded and \Seen was added by the STORE; +FLAGS must leave the flags that are
  // already there.
  EXPECT_EQ((*r)["flags of 7"], Json({"\\Flagged", "\\Seen"}));
  EXPECT_EQ((*r)["sizes"].size(), 3u);
  EXPECT_EQ((*r)["sizes"]["1"], 700);
  // The three UIDs of the last FETCH have gaps between them, so they stay single numbers and form
  // no range.
  EXPECT_EQ(commands(user, mark), (Lines{
                                      "SELECT \"INBOX\" (CONDSTORE)",
                                      "UID SEARCH UNSEEN",
                                      "UID STORE 4,7 +FLAGS.SILENT (\\Seen)",
                                      "UID SEARCH UNSEEN",
                                      "UID FETCH 7 (UID FLAGS)",
                                      "UID FETCH 1,4,7 (UID RFC822.SIZE)",
                                  }));
}

// Without UIDPLUS only the folder-wide EXPUNGE is left, and it takes a
// message that someone else had marked \Deleted with it.
TEST_F(RouteCommandsOnDovecot, DeleteExpungesWhatTheServerAllows) {
  // left is what a search for ALL finds afterwards, and expunge is the one command that differs
  // between the two listeners.
  struct Case {
    const char* name;
    Listener listener;
    const char* expunge;
    Json left;
  };
  const Case cases[] = {
      {"UIDPLUS", Listener::Full, "UID EXPUNGE 2,5", {1, 3, 4, 6}},
      {"no UIDPLUS", Listener::NoUidplus, "EXPUNGE", {1, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh user for each case, because the first one has already removed messages from its
    // mailbox.
    auto user = make_user();
    Json messages = Json::array();
    // UID 6 stands for the message marked by someone else. The route is not asked to delete it, so
    // whether it survives tells the two kinds of EXPUNGE apart.
    for (int uid = 1; uid <= 6; ++uid) messages.push_back(uid == 6 ? Json{{"flags", {"\\Deleted"}}} : Json::object());
    seed(user, {{"folders", {{{"path", "INBOX"}, {"messages", messages}}}}});
    auto a = account(user, c.listener);
    warm_up(a);
    auto mark = rawlog_mark(user);
    auto r = with_session(a, [](SessionLease& l) -> asio::awaitable<RouteResult> {
      auto s = co_await select_folder(l, "INBOX", false);
      if (!s) co_return err(std::move(s.error()));
      const UidList doomed{5, 2};
      auto d = co_await delete_messages(l, doomed);
      if (!d) co_return err(std::move(d.error()));
      // If this search fails, its message text is returned as the result, which cannot equal the
      // array in left.
      co_return uid_json(co_await uid_search(l, "ALL"));
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.left);
    EXPECT_EQ(commands(user, mark), (Lines{"SELECT \"INBOX\" (CONDSTORE)", "UID STORE 2,5 +FLAGS.SILENT (\\Deleted)",
                                           c.expunge, "UID SEARCH ALL"}));
  }
}

// Archiv is seeded with two messages, UIDs 1 and 2, so the next to arrive get 3, 4 and 5. The move
// of 4 takes 3; the copy then takes 4 and 5.
TEST_F(RouteCommandsOnDovecot, MoveAndCopyTellTheNewUids) {
  auto user = make_user();
  seed(user, {{"folders",
               {{{"path", "INBOX"}, {"messages", {{{"uid", 3}}, {{"uid", 4}}, {{"uid", 5}}}}},
                {{"path", "Archiv"}, {"uidvalidity", 77}, {"messages", {Json::object(), Json::object()}}}}}});
  auto a = account(user);
  warm_up(a);
  auto mark = rawlog_mark(user);
  auto r = with_session(a, [](SessionLease& l) -> asio::awaitable<RouteResult> {
    auto s = co_await select_folder(l, "INBOX", false);
    if (!s) co_return err(std::move(s.error()));
    Json out;
    const UidList four{4};
    imap::Command move("UID MOVE");
    move.uid_set(four).mailbox("Archiv");
    auto moved = co_await run_copyuid_command(l, std::move(move), "Mail konnte nicht verschoben werden");
    if (!moved) co_return err(std::move(moved.error()));
    // front() on an empty vector is undefined, so an answer without COPYUID is written as 0, which
    // then differs from the seeded 77.
    out["uidvalidity"] = moved->empty() ? 0 : moved->front().uidvalidity;
    // The last argument is the number of messages in the command, one here and two for the copy
    // below. A UID is at least 1, so 0 can only mean that no new UID was found.
    out["4"] = find_copied_uid(*moved, 4, 1).value_or(0);
    // Sent as 3,5, and the new UIDs follow that ascending order and not the order given here: 3
    // becomes 4 and 5 becomes 5.
    const UidList pair{5, 3};
    imap::Command copy("UID COPY");
    copy.uid_set(pair).mailbox("Archiv");
    auto copied = co_await run_copyuid_command(l, std::move(copy), "Mail konnte nicht verschoben werden");
    if (!copied) co_return err(std::move(copied.error()));
    out["3"] = find_copied_uid(*copied, 3, 2).value_or(0);
    out["5"] = find_copied_uid(*copied, 5, 2).value_or(0);
    // The copy leaves 3 and 5 where they are; only the moved 4 is gone.
    out["inbox"] = uid_json(co_await uid_search(l, "ALL"));
    co_return out;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"uidvalidity", 77}, {"4", 3}, {"3", 4}, {"5", 5}, {"inbox", {3, 5}}}));
  EXPECT_EQ(commands(user, mark), (Lines{"SELECT \"INBOX\" (CONDSTORE)", "UID MOVE 4 \"Archiv\"",
                                         "UID COPY 3,5 \"Archiv\"", "UID SEARCH ALL"}));
}

// Refusals are recorded and not returned, so the second command also shows that the session is
// still usable after the first one failed.
TEST_F(RouteCommandsOnDovecot, RealRefusals) {
  auto user = make_user();
  seed(user, {{"folders", {{{"path", "INBOX"}, {"messages", {Json::object()}}}}}});
  auto a = account(user);
  auto r = with_session(a, [](SessionLease& l) -> asio::awaitable<RouteResult> {
    auto s = co_await select_folder(l, "INBOX", false);
    if (!s) co_return err(std::move(s.error()));
    Json out;
    // The criteria go to the server as they stand, so an unknown charset is enough to have the
    // SEARCH refused.
    auto search = co_await uid_search(l, "CHARSET X-UNKNOWN ALL");
    out["search"] = search ? Json("ok") : Json(search.error().message);
    const UidList one{1};
    imap::Command move("UID MOVE");
    move.uid_set(one).mailbox("Gibt es nicht");
    // The text passed here is the one the caller gets back as the error when the server refuses,
    // in place of the server's own words. The target folder was not seeded.
    auto moved = co_await run_copyuid_command(l, std::move(move), "Mail konnte nicht verschoben werden");
    out["move"] = moved ? Json("ok") : Json(moved.error().message);
    co_return out;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"search", "Suche im Ordner fehlgeschlagen"}, {"move", "Mail konnte nicht verschoben werden"}}));
}

}  // namespace
}  // namespace qdx::mail
