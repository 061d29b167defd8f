// The route harness itself: seeded mail reads back as asked for (UIDs,
// UIDVALIDITY, flags, keywords, sizes, INTERNALDATE, 10,000 messages),
// both separators, the listeners announce and serve what they claim, and
// the rawlog shows what the client sent.
#include "support/route_fixture.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/routes/commands.h"
#include "mail/routes/frame.h"
#include "mail/routes/select.h"

namespace qdx::test {
namespace {

using mail::SessionLease;
using UidList = std::vector<std::uint32_t>;

// Adds nothing to RouteTest; it only gives these tests a suite name of their own.
class RouteHarness : public RouteTest {};

// Items absent from the reply become 0 or empty, so a missing size or date shows up as a readable
// mismatch in the comparison.
Json fetch_json(const mail::imap::FetchData& f) {
  return Json{{"uid", f.uid.value_or(0)},
              {"flags", f.flags.value_or(std::vector<std::string>{})},
              {"size", f.rfc822_size.value_or(0)},
              {"date", f.internal_date.value_or("")}};
}

TEST_F(RouteHarness, SeededMailReadsBackAsWritten) {
  auto user = make_user();
  auto written = seed(user, {{"folders",
                              {{{"path", "INBOX"},
                                {"uidvalidity", 31337},
                                {"messages",
                                 {{{"flags", {"\\Seen", "\\Answered"}}, {"date", "2024-03-05T00:30:00+01:00"}, {"size", 1500}},
                                  {{"uid", 7}, {"flags", {"$Wichtig", "\\Draft"}}, {"date", 1700000000}, {"size", 600}},
                                  // Bare line feeds count twice in RFC822.SIZE.
                                  {{"uid", 8}, {"raw", "Subject: lf\n\nzwei\nZeilen\n"}}}}},
                               {{"path", "Groß"},
                                {"generate", {{"count", 10000}, {"flags", {"\\Seen"}}, {"size", 2000}}}}}}});
  // The first message names no UID and gets 1; the other two keep the 7 and 8 they ask for.
  ASSERT_EQ(written["INBOX"].uids, (UidList{1, 7, 8}));
  EXPECT_EQ(written["INBOX"].uidvalidity, 31337u);
  ASSERT_EQ(written["Groß"].uids.size(), 10000u);

  // A failed mail call is returned as the route's error, so it surfaces in the r.ok() check with
  // its message instead of as a wrong value.
  auto r = with_session(account(user), [](SessionLease& l) -> asio::awaitable<RouteResult> {
    Json out;
    auto inbox = co_await mail::select_folder(l, "INBOX", false);
    if (!inbox) co_return err(std::move(inbox.error()));
    out["inbox"] = {{"exists", inbox->exists}, {"uidvalidity", inbox->uidvalidity.value_or(0)},
                    {"uidnext", inbox->uidnext.value_or(0)}};
    const UidList three{1, 7, 8};
    auto f = co_await mail::uid_fetch(l, three, "(UID FLAGS RFC822.SIZE INTERNALDATE)");
    if (!f) co_return err(std::move(f.error()));
    for (const auto& m : *f) out["inbox messages"].push_back(fetch_json(m));

    // UID FETCH and SEARCH act on the selected folder, so INBOX has to be finished with before
    // this select.
    auto big = co_await mail::select_folder(l, "Groß", false);
    if (!big) co_return err(std::move(big.error()));
    out["big"] = {{"exists", big->exists}, {"uidnext", big->uidnext.value_or(0)}};
    // The first and last UID are enough to pin the numbering and the spread of dates across the
    // whole run.
    const UidList ends{1, 10000};
    auto g = co_await mail::uid_fetch(l, ends, "(UID FLAGS RFC822.SIZE INTERNALDATE)");
    if (!g) co_return err(std::move(g.error()));
    for (const auto& m : *g) out["big messages"].push_back(fetch_json(m));
    auto unseen = co_await mail::uid_search(l, "UNSEEN");
    if (!unseen) co_return err(std::move(unseen.error()));
    out["big unseen"] = unseen->size();
    co_return out;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  // uidnext is one above the highest UID, 8, not one above the message count.
  EXPECT_EQ((*r)["inbox"], (Json{{"exists", 3}, {"uidvalidity", 31337}, {"uidnext", 9}}));
  // Dates come back in UTC: 00:30 at +01:00 is 23:30 the day before. The raw message has 25 bytes,
  // four of them line feeds, hence 29. It names no date and is the third message, so it gets
  // minute 3 of 1 January 2024: position counts, not the UID. Flags return in the server's order,
  // not the order written.
  EXPECT_EQ((*r)["inbox messages"],
            (Json{{{"uid", 1}, {"flags", {"\\Answered", "\\Seen"}}, {"size", 1500}, {"date", "04-Mar-2024 23:30:00 +0000"}},
                  {{"uid", 7}, {"flags", {"\\Draft", "$Wichtig"}}, {"size", 600}, {"date", "14-Nov-2023 22:13:20 +0000"}},
                  {{"uid", 8}, {"flags", Json::array()}, {"size", 29}, {"date", "01-Jan-2024 00:03:00 +0000"}}}));
  EXPECT_EQ((*r)["big"], (Json{{"exists", 10000}, {"uidnext", 10001}}));
  // The same minute rule at scale: 10,000 minutes are 6 days, 22 hours and 40 minutes, which leads
  // from 1 January 00:00 to 7 January 22:40.
  EXPECT_EQ((*r)["big messages"],
            (Json{{{"uid", 1}, {"flags", {"\\Seen"}}, {"size", 2000}, {"date", "01-Jan-2024 00:01:00 +0000"}},
                  {{"uid", 10000}, {"flags", {"\\Seen"}}, {"size", 2000}, {"date", "07-Jan-2024 22:40:00 +0000"}}}));
  // All generated messages carry \Seen, so the search must succeed and find none.
  EXPECT_EQ((*r)["big unseen"], 0);
}

TEST_F(RouteHarness, BothSeparators) {
  for (char sep : {'/', '.'}) {
    SCOPED_TRACE(std::string(1, sep));
    // A fresh user for each separator, so that the folders of one round cannot show up in the
    // next.
    auto user = make_user(sep);
    std::string nested = std::string("Archiv") + sep + "2024" + sep + "März";
    seed(user, {{"folders", {{{"path", nested}}}}, {"subscribe", {nested}}});
    auto r = with_session(account(user), [sep](SessionLease& l) -> asio::awaitable<RouteResult> {
      // Sent as a raw command so that the test sees the server's own spelling of the name. The
      // star also crosses separators; a percent sign would stop at the first level.
      mail::imap::Command lsub("LSUB");
      lsub.quoted("").quoted(std::string("Archiv") + sep + "*");
      auto listed = co_await mail::with_command_deadline(l, std::move(lsub));
      if (!listed) co_return err(mail::imap_error_to_mail_error(listed.error()));
      Json out = Json::array();
      // A reply can carry other kinds of responses, so only list entries are collected. A missing
      // delimiter would read as NIL and fail the comparison.
      for (const auto& resp : listed->responses)
        if (const auto* d = resp.get<mail::imap::ListData>())
          out.push_back({d->delimiter.value_or("NIL"), d->mailbox});
      co_return out;
    });
    ASSERT_TRUE(r.ok()) << r.error();
    std::string s(1, sep);
    // The server uses modified UTF-7: ä is U+00E4, whose 16 bits give AOQ in base64, framed by &
    // and -. The rest of the name is ASCII and stays as it is.
    EXPECT_EQ(*r, Json::array({Json::array({s, "Archiv" + s + "2024" + s + "M&AOQ-rz"})}))
        << "subscribed, as the server names it";
  }
}

TEST_F(RouteHarness, ListenersAnnounceAndServeWhatTheyClaim) {
  struct Case {
    const char* name;
    Listener listener;
    mail::CapabilityFlags caps;
    bool unselect;
    bool quota;        // GETQUOTAROOT answered
    bool special_use;  // \Sent on the Sent folder
  };
  const mail::CapabilityFlags all{true, true, true, true, true, true, true};
  // Copies the full set and clears the one flag that the member pointer selects, so each such row
  // differs from "full" in a single capability.
  auto without = [&](bool mail::CapabilityFlags::*flag) {
    mail::CapabilityFlags c = all;
    c.*flag = false;
    return c;
  };
  // The rows without QUOTA and without UNSELECT keep all capability flags; what tells them apart
  // is the quota and unselect columns, checked in the session below.
  const Case cases[] = {
      {"full", Listener::Full, all, true, true, true},
      {"starttls", Listener::Starttls, all, true, true, true},
      {"reduced", Listener::Reduced, {}, false, false, false},
      {"no MOVE", Listener::NoMove, without(&mail::CapabilityFlags::move), true, true, true},
      {"no UIDPLUS", Listener::NoUidplus, without(&mail::CapabilityFlags::uidplus), true, true, true},
      {"no CONDSTORE", Listener::NoCondstore, without(&mail::CapabilityFlags::condstore), true, true, true},
      {"no LIST-STATUS", Listener::NoListStatus, without(&mail::CapabilityFlags::list_status), true, true, true},
      {"no LITERAL+", Listener::NoLiteralPlus, without(&mail::CapabilityFlags::literal_plus), true, true, true},
      {"no SPECIAL-USE", Listener::NoSpecialUse, without(&mail::CapabilityFlags::special_use), true, true, false},
      {"no QUOTA", Listener::NoQuota, all, true, false, true},
      {"no UNSELECT", Listener::NoUnselect, all, false, true, true},
  };
  auto user = make_user();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = account(user, c.listener);
    auto caps = call(a, "capabilities");
    ASSERT_TRUE(caps.ok()) << caps.error();
    // Compared as a whole, so a capability too many fails just like a missing one.
    EXPECT_EQ(*caps, mail::caps_to_json(c.caps));
    auto r = with_session(a, [](SessionLease& l) -> asio::awaitable<RouteResult> {
      // UNSELECT is read from what the session recorded, while quota and special use are tried out
      // with real commands.
      Json out{{"unselect", l.session.extensions.unselect}};
      mail::imap::Command quota("GETQUOTAROOT");
      quota.mailbox("INBOX");
      auto q = co_await mail::with_command_deadline(l, std::move(quota));
      // False both when the command fails and when the server answers it with anything but OK, as
      // the reduced and quota-less listeners should.
      out["quota"] = q && q->ok();
      mail::imap::Command list("LIST");
      list.quoted("").quoted("Sent");
      auto listed = co_await mail::with_command_deadline(l, std::move(list));
      // Stays false if LIST fails or Sent is not listed, which fails the rows that expect the
      // attribute.
      bool sent = false;
      if (listed)
        for (const auto& resp : listed->responses)
          if (const auto* d = resp.get<mail::imap::ListData>())
            sent = sent || std::find(d->attributes.begin(), d->attributes.end(), "\\Sent") != d->attributes.end();
      out["special_use"] = sent;
      co_return out;
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"unselect", c.unselect}, {"quota", c.quota}, {"special_use", c.special_use}}));
  }
}

TEST_F(RouteHarness, RawlogShowsWhatTheClientSent) {
  auto user = make_user();
  auto a = account(user);
  // Opens the session up front, so that its login and CAPABILITY are in the log before the mark is
  // taken.
  warm_up(a);
  ASSERT_EQ(rawlog(user).size(), 1u);
  EXPECT_EQ(commands(user), Lines{"CAPABILITY"}) << "after the login; the LOGIN itself is not logged";
  // Later reads can start from this mark and leave out the commands logged so far.
  auto mark = rawlog_mark(user);
  auto r = with_session(a, [](SessionLease& l) -> asio::awaitable<RouteResult> {
    auto n = co_await mail::with_command_deadline(l, "NOOP");
    if (!n) co_return err(mail::imap_error_to_mail_error(n.error()));
    co_return Json();
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(commands(user, mark), Lines{"NOOP"});
  // Still one log: the NOOP went over the session that was already open, not a new connection.
  ASSERT_EQ(rawlog(user).size(), 1u);
  // The tag is not predictable, so the line is compared from its first space on. commands() gives
  // the same line without the tag.
  EXPECT_EQ(rawlog(user)[0].back().substr(rawlog(user)[0].back().find(' ')), " NOOP") << "tags kept in rawlog()";
}

}  // namespace
}  // namespace qdx::test
