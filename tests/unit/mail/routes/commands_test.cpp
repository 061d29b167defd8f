// The message commands against the scripted fake server: what real servers
// do not send on request (answers split over lines, FETCH during STORE,
// COPYUID ranges, a stray completion, silence, a dropped connection).
#include "mail/routes/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/imap/uid_set.h"
#include "support/fake_server.h"
#include "support/route_fixture.h"
#include "unit/mail/routes/route_play.h"

namespace qdx::mail {
namespace {

using namespace std::chrono_literals;
using qdx::test::FakeServer;
using qdx::test::on_fake_session;
using UidList = std::vector<std::uint32_t>;
using Done = Result<Unit, MailError>;



// Short limits: a silent server ends a test in a fraction of a second.
SessionLimits quick_limits() {
  // The limit must stay shorter than the scripted silence in SilenceEndsAtTheCommandLimit, or that
  // test would see the server's end instead of a timeout.
  // LateCompletionOfAnEarlierCommandIsNotTheMoves waits it out in full once, so a larger factor
  // also slows the suite.
  SessionLimits l = SessionLimits::standard(0.002);  // command limit 240 ms
  return l;
}

// Runs `steps` on a session with the fake server, then checks the server's side, so a test covers
// both what the client sent and what it made of the answers. Callers must name T: it cannot be
// deduced from a lambda passed for a std::function. The capabilities default to UIDPLUS, which
// matters only where a command depends on it.
template <class T>
T play(FakeServer& server, std::function<asio::awaitable<T>(SessionLease&)> steps, CapabilityFlags caps = kUidplus) {
  T out = on_fake_session<T>(server.port(), caps, std::move(steps), quick_limits());
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
  // returning T cannot do.
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  return out;
}

// The lists "9 3" and "3 1 12" come back as one sorted list with 3 in it once, and the EXISTS
// between them does not end the collecting. The second search gets a bare "* SEARCH", which is a
// success with an empty list. A name such as {t} stands for the tag the client chose, so the
// completion can repeat it.
TEST(RouteCommands, SearchUnitesEverySearchAnswer) {
  FakeServer server(
      "C: {t} UID SEARCH UNSEEN\n"
      "S: * SEARCH 9 3\n"
      "S: * 4 EXISTS\n"
      "S: * SEARCH 3 1 12\n"
      "S: {t} OK done\n"
      "C: {u} UID SEARCH ALL\n"
      "S: * SEARCH\n"
      "S: {u} OK nothing\n"
      "E\n");
  auto r = play<Result<std::pair<UidList, UidList>, MailError>>(
      server, [](SessionLease& lease) -> asio::awaitable<Result<std::pair<UidList, UidList>, MailError>> {
        auto unseen = co_await uid_search(lease, "UNSEEN");
        // The error is wrapped again because the two Results carry different value types.
        // Returning here also keeps the second command from being sent after a failed first one.
        if (!unseen) co_return err(std::move(unseen.error()));
        auto all = co_await uid_search(lease, "ALL");
        if (!all) co_return err(std::move(all.error()));
        co_return std::pair{std::move(*unseen), std::move(*all)};
      });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->first, (UidList{1, 3, 9, 12}));
  EXPECT_TRUE(r->second.empty());
}

// A server may send FETCH answers during a STORE, with or without a UID in them. Neither kind may
// end the command or turn it into a failure; only the tagged completion decides.
TEST(RouteCommands, StoreSucceedsDespiteFetchAnswers) {
  FakeServer server(
      "C: {t} UID STORE 1:3,7 +FLAGS.SILENT (\\Seen)\n"
      "S: * 1 FETCH (UID 1 FLAGS (\\Seen))\n"
      "S: * 2 FETCH (FLAGS (\\Seen \\Flagged))\n"
      "S: {t} OK stored\n"
      "C: {s} STORE 1:* +FLAGS.SILENT (\\Deleted)\n"
      "S: {s} OK stored\n"
      "E\n");
  auto r = play<Done>(server, [](SessionLease& lease) -> asio::awaitable<Done> {
    // Unsorted and with 2 twice on purpose: the script expects "1:3,7", so the set is sorted,
    // freed of duplicates and joined into runs before it is written.
    const UidList uids{7, 3, 1, 2, 2};
    auto by_uid = co_await store_flags(lease, uids, "+FLAGS.SILENT (\\Seen)");
    if (!by_uid) co_return err(std::move(by_uid.error()));
    // Built before the co_await: g++ 12 cannot keep an initializer list's
    // array in a coroutine frame.
    const imap::SequenceSet all{{1, imap::kSeqStar}};
    // A sequence set selects the overload that sends STORE without the UID prefix, and its upper
    // bound kSeqStar is written as "*".
    co_return co_await store_flags(lease, all, "+FLAGS.SILENT (\\Deleted)");
  });
  EXPECT_TRUE(r.ok()) << r.error();
}

// Servers may slip in FETCH answers for other messages, so the answer is chosen by its UID and not
// by its place. For UID 7 the first answer (UID 8) is skipped and the second taken. For UID 5 only
// UID 4 is answered: that is a success holding an empty optional, which callers must tell apart
// from an error.
TEST(RouteCommands, FetchMessagePicksTheAskedUid) {
  FakeServer server(
      "C: {t} UID FETCH 7 (UID FLAGS)\n"
      "S: * 3 FETCH (UID 8 FLAGS ())\n"
      "S: * 2 FETCH (UID 7 FLAGS (\\Seen))\n"
      "S: {t} OK done\n"
      "C: {u} UID FETCH 5 (UID FLAGS)\n"
      "S: * 1 FETCH (UID 4 FLAGS ())\n"
      "S: {u} OK done\n"
      "E\n");
  using Pair = std::pair<std::optional<imap::FetchData>, std::optional<imap::FetchData>>;
  auto r = play<Result<Pair, MailError>>(server, [](SessionLease& lease) -> asio::awaitable<Result<Pair, MailError>> {
    auto seven = co_await fetch_message(lease, 7, "(UID FLAGS)");
    if (!seven) co_return err(std::move(seven.error()));
    auto five = co_await fetch_message(lease, 5, "(UID FLAGS)");
    if (!five) co_return err(std::move(five.error()));
    co_return Pair{std::move(*seven), std::move(*five)};
  });
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->first);
  // The sequence number 2 belongs to the answer for UID 7; a 3 here would mean that the first
  // answer was taken.
  EXPECT_EQ(r->first->seq, 2u);
  EXPECT_EQ(r->first->flags, (std::vector<std::string>{"\\Seen"}));
  EXPECT_FALSE(r->second) << "no answer for UID 5";
}

// A refusal becomes the command's own text (500, server).
TEST(RouteCommands, RefusalsCarryTheCommandsText) {
  // One refused command per case. `script` leaves out the closing "E", which the loop adds, and
  // `message` is the text the caller must get whatever the server wrote after NO or BAD.
  struct Case {
    const char* name;
    const char* script;
    std::function<asio::awaitable<Done>(SessionLease&)> run;
    const char* message;
  };
  // A named vector, because the lambdas below hold it by reference and commands take views of it;
  // it has to live until the last case has run.
  const UidList one{4};
  // Throws away the value of a success so that commands with different value types fit the one
  // signature in Case. An error passes through unchanged, which is what the test compares.
  auto drop = [](auto r) -> Done {
    if (!r) return err(std::move(r.error()));
    return Unit{};
  };
  // These lambdas are coroutines that capture by reference. A coroutine reads such captures
  // through its closure object, so the closure must outlive the coroutine's run, as must `one` and
  // `drop`.
  const Case cases[] = {
      {"search", "C: {t} UID SEARCH UNSEEN\nS: {t} NO [SERVERBUG] busy\n",
       [&](SessionLease& l) -> asio::awaitable<Done> { co_return drop(co_await uid_search(l, "UNSEEN")); },
       "Suche im Ordner fehlgeschlagen"},
      {"fetch", "C: {t} UID FETCH 4 (UID)\nS: {t} NO gone\n",
       [&](SessionLease& l) -> asio::awaitable<Done> { co_return drop(co_await uid_fetch(l, one, "(UID)")); },
       "Fehler beim Mailserver"},
      {"store", "C: {t} UID STORE 4 +FLAGS.SILENT (\\Seen)\nS: {t} NO read-only\n",
       [&](SessionLease& l) -> asio::awaitable<Done> { co_return co_await store_flags(l, one, "+FLAGS.SILENT (\\Seen)"); },
       "Markierung konnte nicht gesetzt werden"},
      {"uid expunge", "C: {t} UID EXPUNGE 4\nS: {t} BAD no\n",
       [&](SessionLease& l) -> asio::awaitable<Done> {
         // A span asks for UID EXPUNGE of these messages; the next case passes std::nullopt and
         // gets the plain EXPUNGE. Both are refused with the same text.
         co_return co_await expunge_messages(l, std::span<const std::uint32_t>(one));
       },
       "Mails konnten nicht gelöscht werden"},
      {"expunge", "C: {t} EXPUNGE\nS: {t} NO no\n",
       [&](SessionLease& l) -> asio::awaitable<Done> { co_return co_await expunge_messages(l, std::nullopt); },
       "Mails konnten nicht gelöscht werden"},
      {"move", "C: {t} UID MOVE 4 \"Archiv\"\nS: {t} NO [TRYCREATE] no such folder\n",
       [&](SessionLease& l) -> asio::awaitable<Done> {
         // The generic runner does not know what the command means to the user, so the text for a
         // refusal comes from its caller.
         imap::Command c("UID MOVE");
         c.uid_set(one).mailbox("Archiv");
         co_return drop(co_await run_copyuid_command(l, std::move(c), "Mail konnte nicht verschoben werden"));
       },
       "Mail konnte nicht verschoben werden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(std::string(c.script) + "E\n");
    auto r = play<Done>(server, c.run);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), server_error(c.message));
  }
}

// Deleting takes two steps in a fixed order: \Deleted is set first, then the messages are
// expunged. With UIDPLUS the expunge names the UIDs. Without it only the plain EXPUNGE is left,
// which by the IMAP standard removes every message marked \Deleted in the folder, including ones
// marked earlier. A refused STORE ends the work before any expunge.
TEST(RouteCommands, DeleteMarksThenExpungesWhatUidplusAllows) {
  struct Case {
    const char* name;
    bool uidplus;
    UidList uids;
    const char* script;
    // std::nullopt means that the deletion must succeed; otherwise this is the text of the step
    // that was refused.
    std::optional<const char*> failure;
  };
  const Case cases[] = {
      {"uidplus: only these", true, {3, 1, 2},
       "C: {t} UID STORE 1:3 +FLAGS.SILENT (\\Deleted)\nS: {t} OK\nC: {u} UID EXPUNGE 1:3\nS: * 1 EXPUNGE\nS: {u} OK\n",
       std::nullopt},
      {"no uidplus: the folder's expunge", false, {3, 1, 2},
       "C: {t} UID STORE 1:3 +FLAGS.SILENT (\\Deleted)\nS: {t} OK\nC: {u} EXPUNGE\nS: {u} OK\n", std::nullopt},
      {"empty: nothing sent", true, {}, "", std::nullopt},
      {"refused store: no expunge", true, {5},
       "C: {t} UID STORE 5 +FLAGS.SILENT (\\Deleted)\nS: {t} NO read-only\n", "Markierung konnte nicht gesetzt werden"},
      {"refused expunge", true, {5},
       "C: {t} UID STORE 5 +FLAGS.SILENT (\\Deleted)\nS: {t} OK\nC: {u} UID EXPUNGE 5\nS: {u} NO\n",
       "Mails konnten nicht gelöscht werden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(std::string(c.script) + "E\n");
    // The capability is set per case in place of play's default, since it alone decides between
    // the two scripts for {3, 1, 2}.
    auto r = play<Done>(
        server, [&](SessionLease& l) -> asio::awaitable<Done> { co_return co_await delete_messages(l, c.uids); },
        CapabilityFlags{.uidplus = c.uidplus});
    if (c.failure) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), server_error(*c.failure));
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
}

// Long sets are cut where a line would pass about 8,000 bytes, runs whole.
TEST(RouteCommands, LongUidSetsAreCutBetweenRuns) {
  using Sets = std::vector<std::vector<std::uint32_t>>;
  EXPECT_EQ(split_uid_sets(std::vector<std::uint32_t>{}), Sets{});
  EXPECT_EQ(split_uid_sets(std::vector<std::uint32_t>{3, 1, 2, 2, 9}), (Sets{{1, 2, 3, 9}}));
  std::vector<std::uint32_t> run(1'000'000);
  for (std::uint32_t i = 0; i < run.size(); ++i) run[i] = i + 1;
  // A million UIDs in a row are written as "1:1000000", 9 bytes, so the limit counts text and not
  // messages.
  EXPECT_EQ(split_uid_sets(run).size(), 1u) << "one run is one item";
  std::vector<std::uint32_t> odd;
  for (std::uint32_t u = 100'001; u < 160'000; u += 2) odd.push_back(u);  // "100001,100003,...": 7 bytes each
  auto sets = split_uid_sets(odd);
  // The last item of a set has no comma: 1,143 * 7 - 1 = 8,000 bytes exactly. 26 full sets hold
  // 29,718 UIDs, and the 27th takes the remaining 282.
  ASSERT_EQ(sets.size(), 27u) << "30,000 items of 7 bytes, 1,143 to a set of 8,000 bytes";
  std::size_t total = 0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    std::size_t text = imap::write_uid_set(sets[i]).size();
    EXPECT_LE(text, 8000u);
    if (i + 1 < sets.size()) {
      EXPECT_EQ(text, 8000u) << "full before it is cut";
    }
    if (i > 0) {
      // Neighbours in the input differ by 2, so the same step across a cut shows that no UID was
      // lost, repeated or moved there.
      EXPECT_EQ(sets[i].front(), sets[i - 1].back() + 2);
    }
    total += sets[i].size();
  }
  EXPECT_EQ(total, odd.size());
}

// The script holds nothing but its end, so a command sent by any of the three calls would not
// match it. Each call still reports success, and the fetch gives an empty list.
TEST(RouteCommands, EmptySetsSendNothing) {
  FakeServer server("E\n");
  auto r = play<Done>(server, [](SessionLease& l) -> asio::awaitable<Done> {
    const UidList none;
    // An empty UID EXPUNGE must not turn into the plain EXPUNGE of the
    // whole folder.
    auto e = co_await expunge_messages(l, std::span<const std::uint32_t>(none));
    if (!e) co_return err(std::move(e.error()));
    auto s = co_await store_flags(l, none, "+FLAGS.SILENT (\\Deleted)");
    if (!s) co_return err(std::move(s.error()));
    auto f = co_await uid_fetch(l, none, "(UID)");
    if (!f) co_return err(std::move(f.error()));
    EXPECT_TRUE(f->empty());
    co_return Unit{};
  });
  EXPECT_TRUE(r.ok()) << r.error();
}

// The code may arrive in an untagged OK, as is usual for MOVE, in the tagged OK, as for COPY, or
// in both, and then the sets keep the order of arrival. A server without UIDPLUS sends none, which
// gives an empty list and no error. A code in an untagged NO does not count.
TEST(RouteCommands, CopyuidAnswersAreCollectedInOrder) {
  struct Case {
    const char* name;
    const char* command;  // what the client sends
    const char* answers;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (uidvalidity, first destination UID)
  };
  const Case cases[] = {
      {"move: untagged code", "UID MOVE 7 \"Archiv\"",
       "S: * OK [COPYUID 9 7 100] Moved\nS: * 1 EXPUNGE\nS: * 3 EXISTS\nS: {t} OK done\n", {{9, 100}}},
      {"copy: tagged code", "UID COPY 7 \"Archiv\"", "S: {t} OK [COPYUID 9 7 100] Copied\n", {{9, 100}}},
      {"no uidplus: none", "UID COPY 7 \"Archiv\"", "S: {t} OK Copied\n", {}},
      {"an untagged NO passed over", "UID MOVE 7 \"Archiv\"",
       "S: * NO [COPYUID 2 7 666] odd\nS: * OK [COPYUID 9 7 100] Moved\nS: {t} OK done\n", {{9, 100}}},
      {"both places", "UID MOVE 7 \"Archiv\"", "S: * OK [COPYUID 9 7 100] Moved\nS: {t} OK [COPYUID 9 7 101] done\n",
       {{9, 100}, {9, 101}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(std::string("C: {t} ") + c.command + "\n" + c.answers + "E\n");
    auto r = play<Result<std::vector<CopyUidSets>, MailError>>(
        server, [&](SessionLease& l) -> asio::awaitable<Result<std::vector<CopyUidSets>, MailError>> {
          const UidList seven{7};
          // The case's text serves the script; the command itself is built from its parts here, so
          // its quoting and its UID set are tested too.
          imap::Command cmd = std::string_view(c.command).starts_with("UID MOVE") ? imap::Command("UID MOVE")
                                                                                : imap::Command("UID COPY");
          cmd.uid_set(seven).mailbox("Archiv");
          co_return co_await run_copyuid_command(l, std::move(cmd), "Mail konnte nicht verschoben werden");
        });
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    // front() on an empty vector is undefined, so a set without destinations shows up as 0, which
    // is never a valid UID.
    for (const auto& s : *r) got.emplace_back(s.uidvalidity, s.destination.empty() ? 0 : s.destination.front().low);
    EXPECT_EQ(got, c.pairs);
  }
}

// A FETCH given up at its deadline completes late, in the middle of the
// next command's answers, with a code that is not the MOVE's.
TEST(RouteCommands, LateCompletionOfAnEarlierCommandIsNotTheMoves) {
  // {f} and {m} are different tags. The MOVE has to read past the old FETCH answer and the
  // completion tagged {f}, and must drop the code in it. Taking every tagged OK as its own would
  // end the MOVE too early and report 555 as the new UID.
  FakeServer server(
      "C: {f} UID FETCH 1 (UID)\n"
      "C: {m} UID MOVE 7 \"Archiv\"\n"
      "S: * 1 FETCH (UID 1)\n"
      "S: {f} OK [COPYUID 1 7 555] late\n"
      "S: * OK [COPYUID 9 7 100] Moved\n"
      "S: * 2 EXPUNGE\n"
      "S: {m} OK done\n"
      "E\n");
  auto r = play<Result<std::vector<CopyUidSets>, MailError>>(
      server, [](SessionLease& l) -> asio::awaitable<Result<std::vector<CopyUidSets>, MailError>> {
        auto given_up = co_await fetch_message(l, 1, "(UID)");
        // The session must remain usable after the timeout, since the MOVE below runs on the same
        // lease.
        EXPECT_TRUE(!given_up && given_up.error() == unreachable_error("ETIMEDOUT"));
        const UidList seven{7};
        imap::Command cmd("UID MOVE");
        cmd.uid_set(seven).mailbox("Archiv");
        co_return co_await run_copyuid_command(l, std::move(cmd), "Mail konnte nicht verschoben werden");
      });
  ASSERT_TRUE(r.ok()) << r.error();
  // A second entry would be the set with UID 555 from the late completion.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(find_copied_uid(*r, 7, 1), 100u);
}

// A server that answers COPYUID with a range of four billion UIDs gets no
// expansion of it: the answer is unusable for a move of three messages.
TEST(RouteCommands, CopyuidRangesStayWithinTheMovedCount) {
  // The second answer writes its ranges backwards. In IMAP 5:3 means the same as 3:5, so 3, 4 and
  // 5 pair with 20, 21 and 22.
  FakeServer server(
      "C: {t} UID MOVE 3:5 \"Archiv\"\n"
      "S: * OK [COPYUID 9 1:4294967295 1:4294967295] everything\n"
      "S: * OK [COPYUID 9 5:3 22:20] Moved\n"
      "S: {t} OK done\n"
      "E\n");
  auto r = play<Result<std::vector<CopyUidSets>, MailError>>(
      server, [](SessionLease& l) -> asio::awaitable<Result<std::vector<CopyUidSets>, MailError>> {
        const UidList uids{3, 4, 5};
        imap::Command cmd("UID MOVE");
        cmd.uid_set(uids).mailbox("Archiv");
        co_return co_await run_copyuid_command(l, std::move(cmd), "Mails konnten nicht verschoben werden");
      });
  ASSERT_TRUE(r.ok()) << r.error();
  // Both answers are kept, as ranges and not as lists of UIDs. The lookup below passes over the
  // huge one, by the count of moved messages it is given.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(find_copied_uid(*r, 4, 3), 21u) << "the huge answer is passed over, the second pairs 3:5 with 20:22";
  // The huge range does contain 6, so a lookup that used it would find a UID here.
  EXPECT_EQ(find_copied_uid(*r, 6, 3), std::nullopt);
}

// The server takes the command and then says nothing for longer than the command limit. The call
// has to end by itself with the timeout error, reported as 502 and not as the 500 of a refusal.
TEST(RouteCommands, SilenceEndsAtTheCommandLimit) {
  FakeServer server(
      "C: {t} UID FETCH 1 (UID FLAGS)\n"
      "W: 800\n");
  auto r = play<Done>(server, [](SessionLease& l) -> asio::awaitable<Done> {
    auto f = co_await fetch_message(l, 1, "(UID FLAGS)");
    if (!f) co_return err(std::move(f.error()));
    co_return Unit{};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), unreachable_error("ETIMEDOUT"));
  EXPECT_EQ(r.error().status, 502);
}

TEST(RouteCommands, LostConnectionAndRefusedArgumentKeepTheirOwnErrors) {
  {
    // The connection ends after the command was read and before any completion. This is a failure
    // of the connection and not a refusal, so the search's own text would mislead.
    FakeServer server("C: {t} UID SEARCH ALL\nX\n");
    auto r = play<Result<UidList, MailError>>(
        server, [](SessionLease& l) -> asio::awaitable<Result<UidList, MailError>> { co_return co_await uid_search(l, "ALL"); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), unreachable_error("ECONNRESET")) << "not the search's text";
  }
  {
    // CR and LF would end the command line in the middle of the quoted string, and IMAP's quoted
    // strings cannot hold them. The argument is refused before anything is sent, which is why the
    // script expects no command at all.
    FakeServer server("E\n");
    auto r = play<Result<UidList, MailError>>(server, [](SessionLease& l) -> asio::awaitable<Result<UidList, MailError>> {
      co_return co_await uid_search(l, [](imap::Command& c) { c.fixed("HEADER Message-ID").quoted("<a@b>\r\nA9 LOGOUT"); });
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), invalid_characters_error());
  }
}

}  // namespace
}  // namespace qdx::mail
