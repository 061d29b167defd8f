// The delta synchronisation: the window of one call, the flags the token
// records and the UIDs whose flags changed; the route on the scripted fake
// server for what Dovecot will not send (delta_dovecot_test.cpp has the
// real one).
#include "mail/routes/delta.h"

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/imap/uid_set.h"
#include "mail/routes/routes.h"
#include "support/fake_server.h"
#include "support/route_fixture.h"
#include "unit/mail/routes/route_play.h"

namespace qdx::mail {
namespace {

using qdx::test::descending_uids;

using Uids = std::vector<std::uint32_t>;



// The default uv "7" is the UIDVALIDITY the tests below hand to delta_window, so a row simulates a
// changed folder just by giving another one. The window fields w, s and f keep their defaults,
// because the plan is about UIDs and not flags.
DeltaToken token(std::string u, std::uint32_t m, std::string p = "", std::string uv = "7") {
  DeltaToken t;
  t.uv = std::move(uv);
  t.u = std::move(u);
  t.p = std::move(p);
  t.m = m;
  return t;
}

// Each row checks the whole plan, order included: added, deferred and known run from the largest
// UID down, removed runs up. The one exception is a changed UIDVALIDITY, where removed keeps the
// order in which u lists its items.
TEST(DeltaWindow, Plans) {
  struct Row {
    const char* name;
    std::optional<DeltaToken> token;
    Uids folder;
    Uids added, deferred, removed, known;
    std::uint32_t floor;
    bool full;
  };
  // Two rules need numbers. With u 1:10 and the folder at 1:1210 there are 1200 new UIDs: 1210
  // down to 711 fill the 500 of this call and the 700 from 710 down to 11 are deferred. With floor
  // 5, a UID missing from u comes back only if it is above u's smallest: "1,5:10" yields 4, 3 and
  // 2, while "5:10" passes 1 to 4 over, since a token cut down to its newest UIDs looks just like
  // that.
  const std::vector<Row> rows = {
      {"first call: the 500 largest, largest first", std::nullopt, uid_range(1, 1200), descending_uids(1200, 701), {}, {}, {}, 701, true},
      {"first call on an empty folder", std::nullopt, {}, {}, {}, {}, {}, 0, true},
      {"any order and repeats in the search answer", std::nullopt, {3, 1, 3, 2}, {3, 2, 1}, {}, {}, {}, 1, true},
      {"unchanged: the older UIDs stay below the floor", token("1:1200", 701), uid_range(1, 1200), {}, {}, {},
       descending_uids(1200, 701), 701, false},
      {"a new message", token("1:10", 1), uid_range(1, 11), {11}, {}, {}, descending_uids(10, 1), 1, false},
      {"an expunged message, removals ascending", token("1:10", 5), {1, 2, 4, 5, 6, 7, 9, 10}, {}, {}, {3, 8},
       {10, 9, 7, 6, 5}, 5, false},
      {"an empty folder with a token: every UID not pending is removed", token("1:5", 1, "4"), {}, {}, {}, {1, 2, 3, 5}, {},
       1, false},
      {"a pending UID is delivered again", token("1:10", 1, "10"), uid_range(1, 10), {10}, {}, {}, descending_uids(9, 1), 1, false},
      {"a pending UID that vanished is not removed", token("1:10", 1, "10"), uid_range(1, 9), {}, {}, {}, descending_uids(9, 1), 1,
       false},
      {"UIDVALIDITY changed: old u minus p removed, in the reader's order", token("9,1:3", 2, "3", "6"), uid_range(1, 3),
       {3, 2, 1}, {}, {9, 1, 2}, {}, 1, true},
      {"an undeleted message below the floor comes back", token("1,5:10", 5), uid_range(1, 10), {4, 3, 2}, {}, {},
       descending_uids(10, 5), 5, false},
      {"below the floor and below all of u: left out of a large token", token("5:10", 5), uid_range(1, 10), {}, {}, {},
       descending_uids(10, 5), 5, false},
      {"a bulk arrival: 500 now, the rest deferred", token("1:10", 1), uid_range(1, 1210), descending_uids(1210, 711),
       descending_uids(710, 11), {}, descending_uids(10, 1), 1, false},
      {"a token and a search answer out of order, with repeats", token("8:10,1:6,3", 1, "9,9"),
       {10, 9, 11, 2, 1, 2, 4, 5, 6}, {11, 9}, {}, {3, 8}, {10, 6, 5, 4, 2, 1}, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // "7" stands for the UIDVALIDITY of the folder now. In the row whose token says 6 the old
    // numbers name other messages, so 1 and 2 are both removed and added, and the plan is full
    // like a first call.
    auto plan = delta_window(row.token, "7", row.folder);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan->added, row.added);
    EXPECT_EQ(plan->deferred, row.deferred);
    EXPECT_EQ(plan->removed, row.removed);
    EXPECT_EQ(plan->known, row.known);
    EXPECT_EQ(plan->floor, row.floor);
    EXPECT_EQ(plan->full, row.full);
  }
}

// The token reader checks the form of a set but does not expand it, so size and range come to
// light only here. Every set must then fail with an error, not with a shortened plan that would
// report wrong removals.
TEST(DeltaWindow, SetsTheTokenReaderLetThrough) {
  struct Row {
    const char* name;
    DeltaToken token;
    std::string want;
  };
  // The items have at most ten digits and so pass the reader, but 4294967296 is already one above
  // the largest 32-bit UID. The last row has another UIDVALIDITY: u is expanded there too, because
  // its UIDs are needed for the removals.
  const std::vector<Row> rows = {
      {"u expands past the limit", token("1:2000002", 1), "UID-Menge zu groß"},
      {"p expands past the limit", token("1", 1, "1:2000002"), "UID-Menge zu groß"},
      {"a ten-digit UID beyond 32 bits", token("9999999999", 1), "Ungültige UID-Menge: 9999999999"},
      {"the same after a UIDVALIDITY change", token("1,4294967296", 1, "", "6"), "Ungültige UID-Menge: 4294967296"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto plan = delta_window(row.token, "7", uid_range(1, 3));
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error(), row.want);
  }
}

// A bulk arrival is delivered over several calls, newest first, each call
// carrying the rest in its token.
TEST(DeltaWindow, BulkArrivalFollowsThroughTheToken) {
  // UIDs 101 to 1300 are new, 1200 in all, so three calls deliver 500, 500 and 200: 1300 to 801,
  // 800 to 301, and 300 to 101.
  Uids folder = uid_range(1, 1300);
  std::optional<DeltaToken> t = token("1:100", 1);
  Uids delivered;
  for (int call = 0; call < 3; ++call) {
    auto plan = delta_window(t, "7", folder);
    ASSERT_TRUE(plan.ok());
    EXPECT_LE(plan->added.size(), kMaxNewPerCall);
    delivered.insert(delivered.end(), plan->added.begin(), plan->added.end());
    FlagState flags;
    // An entry with no flags set is enough here; it marks the UID as answered for the writer's
    // window.
    for (auto u : plan->added) flags[u] = {};
    // The token goes through its text form as it would between two calls. The whole folder goes
    // into u, deferred UIDs included, so p alone tells the next call that these are still owed.
    // Without p they would count as known and never be delivered.
    t = read_delta_token(write_delta_token({"7", folder, plan->deferred, &flags, plan->floor, std::nullopt}));
    ASSERT_TRUE(t);
  }
  // Comparing the joined lists shows that no UID is lost or sent twice at the borders between
  // calls.
  EXPECT_EQ(delivered, descending_uids(1300, 101));
  auto last = delta_window(t, "7", folder);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last->added.empty());
}

// In a FlagState each UID maps to the pair seen, flagged. The token keeps the same facts as two
// sets, s and f, which hold only from UID w upwards.
TEST(DeltaFlags, RecordedAndChanged) {
  DeltaToken t = token("1:20", 1);
  t.w = 10;
  t.s = "10:12";
  t.f = "12,15";
  // UID 15 is in f but not in s, so it reads as flagged and unseen. UID 9 is below w: it gets no
  // entry at all, since "neither flag" would claim a state the token does not know.
  auto recorded = recorded_flags(t, Uids{15, 12, 11, 9});
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ(*recorded, (FlagState{{11, {true, false}}, {12, {true, true}}, {15, {false, true}}}))
      << "below the window nothing is recorded";

  struct Row {
    const char* name;
    std::uint32_t w;
    FlagState state;
    Uids want;
  };
  // UID 13 is inside the window and in neither set, which records it as unseen and unflagged; that
  // is why the same state counts as unchanged there. UID 9 with the same state is reported,
  // because below the window a change cannot be ruled out.
  const std::vector<Row> rows = {
      {"unchanged", 10, {{10, {true, false}}, {12, {true, true}}, {13, {false, false}}}, {}},
      {"seen dropped", 10, {{11, {false, false}}}, {11}},
      {"flagged set", 10, {{13, {false, true}}}, {13}},
      {"below the window: old state unknown", 10, {{9, {false, false}}}, {9}},
      {"no window: every UID", 0, {{10, {true, false}}, {13, {false, false}}}, {10, 13}},
      {"ascending whatever the changes", 10, {{16, {true, false}}, {11, {false, false}}, {9, {}}}, {9, 11, 16}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only w differs between rows; s and f stay. With w 0 even UID 10 is reported, although s
    // still lists it as seen.
    t.w = row.w;
    auto changed = changed_flag_uids(t, row.state);
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(*changed, row.want);
  }

  // Both functions expand the sets and must hand on the error, the second one even when there is
  // no state to compare.
  t.s = "1:2000002";
  EXPECT_EQ(recorded_flags(t, Uids{1}).error(), "UID-Menge zu groß");
  EXPECT_EQ(changed_flag_uids(t, {}).error(), "UID-Menge zu groß");
}

using namespace std::chrono_literals;
using qdx::test::FakeServer;
using Json = nlohmann::json;
using RouteResult = Result<Json, MailError>;


// The route on a fake session; the script must be played through.
RouteResult run_delta(const std::string& script, Json body, CapabilityFlags caps) {
  // The server is created first because the session needs its port, and it lives until its report
  // has been read.
  FakeServer server(script);
  auto r = qdx::test::on_fake_session<RouteResult>(
      server.port(), caps,
      [&](SessionLease& lease) -> asio::awaitable<RouteResult> {
        // A named account: g++ 12 destroys a temporary in a co_await twice.
        const Account account;
        co_return co_await route_delta(lease, body, account);
      },
      SessionLimits::standard(0.01));
  // The route may answer before the script has ended, so wait for the script first and look at the
  // failures afterwards. A good answer reached by other commands fails here.
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  return r;
}

// The result must hold a value, so callers assert r.ok() first. An unreadable token fails the test
// but yields an empty DeltaToken, so the checks that follow compare fields and never dereference
// an empty optional.
DeltaToken answered_token(const RouteResult& r) {
  auto t = read_delta_token(r->at("token").get<std::string>());
  EXPECT_TRUE(t);
  return t.value_or(DeltaToken{});
}

// Keeps the order of the answer, since the tests also check that the newest message comes first.
std::vector<std::uint32_t> upserted(const RouteResult& r) {
  std::vector<std::uint32_t> out;
  for (const auto& s : r->at("upserted")) out.push_back(s.at("uid").get<std::uint32_t>());
  return out;
}

// Two SEARCH lines, answers for UIDs not asked for, a UID not answered,
// a flag update after the real answer, and a HIGHESTMODSEQ at the top of
// 64 bits.
TEST(DeltaRoute, OddAnswersOfAFirstCall) {
  // The two SEARCH lines add up to 3, 5 and 7, asked for once each. UID 99 is dropped, UID 5
  // counts as answered though only its flags came, and UID 3 stays without an answer. The literal
  // size {12} is the ten characters of the Subject line plus CRLF.
  auto r = run_delta(
      "C: {t} SELECT \"INBOX\" (CONDSTORE)\n"
      "S: * 3 EXISTS\n"
      "S: * OK [UIDVALIDITY 9] ok\n"
      "S: * OK [HIGHESTMODSEQ 18446744073709551615] ok\n"
      "S: {t} OK [READ-WRITE] done\n"
      "C: {s} UID SEARCH UNDELETED\n"
      "S: * SEARCH 5 3\n"
      "S: * SEARCH 7 3\n"
      "S: {s} OK done\n"
      "C: {f} UID FETCH 3,5,7 " + kSummaryItems + "\n"
      "S: * 9 FETCH (UID 99 FLAGS (\\Seen) BODY[HEADER.FIELDS (SUBJECT)] {12}\n"
      "S: Subject: x\n"
      "S: )\n"
      "S: * 3 FETCH (UID 7 FLAGS () BODY[HEADER.FIELDS (SUBJECT)] {12}\n"
      "S: Subject: a\n"
      "S: )\n"
      "S: * 2 FETCH (UID 5 FLAGS (\\Seen))\n"
      "S: * 3 FETCH (UID 7 FLAGS (\\Flagged))\n"
      "S: {f} OK done\n"
      "E\n",
      {{"path", "INBOX"}}, CapabilityFlags{.condstore = true});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(upserted(r), (std::vector<std::uint32_t>{7, 5}));
  const Json& seven = r->at("upserted")[0];
  EXPECT_EQ(seven.at("subject"), "a") << "the flag update kept the summary";
  EXPECT_TRUE(seven.at("flagged").get<bool>());
  EXPECT_EQ(r->at("removed"), Json::array());
  // UID 3 stands in u because the folder has it, and in p because the client does not. Being
  // pending it does not break the window, which runs from 7 down to 5. The later FETCH replaced
  // the empty flags of 7, hence f is "7".
  DeltaToken t = answered_token(r);
  EXPECT_EQ(t.u, "3,5,7");
  EXPECT_EQ(t.p, "3") << "not answered: delivered again next time";
  EXPECT_EQ(t.m, 3u);
  EXPECT_EQ(t.w, 5u);
  EXPECT_EQ(t.s, "5");
  EXPECT_EQ(t.f, "7");
  // The largest 64-bit number must come back digit for digit; a signed or floating-point step on
  // the way would change it.
  EXPECT_EQ(t.ms, "18446744073709551615");
}

// UIDs mean nothing across calls without a UIDVALIDITY, so the route gives up right after SELECT:
// the script holds no SEARCH. Without the capability the SELECT also goes out without (CONDSTORE).
TEST(DeltaRoute, NoUidvalidityNoSync) {
  auto r = run_delta(
      "C: {t} SELECT \"INBOX\"\n"
      "S: * 3 EXISTS\n"
      "S: {t} OK done\n"
      "E\n",
      {{"path", "INBOX"}}, CapabilityFlags{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (MailError{500, MailErrorKind::server, "Ordner INBOX konnte nicht geöffnet werden", {}}));
}

// When CHANGEDSINCE cannot be trusted the current flags are read whole:
// a HIGHESTMODSEQ that does not fit 64 bits, or one below the token's. A
// FETCH of a message not asked for changes nothing.
TEST(DeltaRoute, FlagsReadWholeWhenModseqsDoNotCompare) {
  // The token records 5 as seen and 6 and 7 as neither, exactly what the server answers below. An
  // empty upserted list therefore shows that the flags were compared, not that they were skipped.
  const std::string token = R"({"v":2,"uv":"9","u":"5:7","p":"","w":5,"s":"5","f":"","m":5,"ms":"500"})";
  struct Case {
    const char* name;
    const char* highest;
    const char* ms;  // of the answered token; nullptr: none
  };
  // The first number is above 18446744073709551615, so no ms can be written and the next call has
  // none to compare. In the second case 400 is lower than the token's 500 but valid, and becomes
  // the new ms.
  const Case cases[] = {
      {"beyond 64 bits", "99999999999999999999", nullptr},
      {"below the token's", "400", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_delta(std::string("C: {t} SELECT \"INBOX\" (CONDSTORE)\n"
                                   "S: * 3 EXISTS\n"
                                   "S: * OK [UIDVALIDITY 9] ok\n"
                                   "S: * OK [HIGHESTMODSEQ ") + c.highest + "] ok\n"
                                   "S: {t} OK done\n"
                                   "C: {s} UID SEARCH UNDELETED\n"
                                   "S: * SEARCH 5 6 7\n"
                                   "S: {s} OK done\n"
                                   "C: {f} UID FETCH 5:7 (UID FLAGS)\n"
                                   "S: * 9 FETCH (UID 99 FLAGS (\\Flagged))\n"
                                   "S: * 1 FETCH (UID 5 FLAGS (\\Seen))\n"
                                   "S: * 2 FETCH (UID 6 FLAGS ())\n"
                                   "S: * 3 FETCH (UID 7 FLAGS ())\n"
                                   "S: {f} OK done\n"
                                   "E\n",
                       {{"path", "INBOX"}, {"token", token}}, CapabilityFlags{.condstore = true});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(upserted(r), std::vector<std::uint32_t>{});
    EXPECT_EQ(answered_token(r).ms, c.ms ? std::optional<std::string>(c.ms) : std::nullopt);
  }
}

// A changed UID whose summary did not come loses its flag entry, so the
// next token's window ends above it. "\seen" in another case is no \Seen.
TEST(DeltaRoute, ChangedWithoutSummaryLeavesTheWindow) {
  // The token records all three UIDs as unseen. Only UID 2 carries a real \Seen, so the second
  // FETCH asks for 2 alone, and its OK without any data leaves 2 without a summary.
  auto r = run_delta(
      "C: {t} SELECT \"INBOX\"\n"
      "S: * 3 EXISTS\n"
      "S: * OK [UIDVALIDITY 9] ok\n"
      "S: {t} OK done\n"
      "C: {s} UID SEARCH UNDELETED\n"
      "S: * SEARCH 1 2 3\n"
      "S: {s} OK done\n"
      "C: {f} UID FETCH 1:3 (UID FLAGS)\n"
      "S: * 1 FETCH (UID 1 FLAGS (\\seen))\n"
      "S: * 2 FETCH (UID 2 FLAGS (\\Seen))\n"
      "S: * 3 FETCH (UID 3 FLAGS ())\n"
      "S: {f} OK done\n"
      "C: {g} UID FETCH 2 " + kSummaryItems + "\n"
      "S: {g} OK gone meanwhile\n"
      "E\n",
      {{"path", "INBOX"}, {"token", R"({"v":2,"uv":"9","u":"1:3","p":"","w":1,"s":"","f":"","m":1})"}}, CapabilityFlags{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("upserted"), Json::array());
  DeltaToken t = answered_token(r);
  // The window is built from the newest UID down and stops at 2, which has no entry. In the next
  // call 1 and 2 are below it, their old state counts as unknown, and so the change of 2 is
  // reported again instead of being lost.
  EXPECT_EQ(t.w, 3u);
  EXPECT_EQ(t.p, "") << "a changed UID is not pending";
  EXPECT_FALSE(t.ms);
}

// The set is well formed, so the token is read and the error appears only after SEARCH, when the
// plan expands u. No FETCH follows. The status is 400 since the fault lies in the request and not
// with the mail server.
TEST(DeltaRoute, TokenSetsTooLargeAreRefused) {
  auto r = run_delta(
      "C: {t} SELECT \"INBOX\"\n"
      "S: * 1 EXISTS\n"
      "S: * OK [UIDVALIDITY 9] ok\n"
      "S: {t} OK done\n"
      "C: {s} UID SEARCH UNDELETED\n"
      "S: * SEARCH 1\n"
      "S: {s} OK done\n"
      "E\n",
      {{"path", "INBOX"}, {"token", R"({"v":2,"uv":"9","u":"1:2000002"})"}}, CapabilityFlags{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (MailError{400, MailErrorKind::bad, "UID-Menge zu groß", {}}));
}

}  // namespace
}  // namespace qdx::mail
