// Folder selection against the scripted fake server: the answer read into
// the mailbox state, refusals, a lost connection, silence, and what the
// remembered selection does after each.
#include "mail/routes/select.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_server.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using namespace std::chrono_literals;
using qdx::test::FakeServer;
using qdx::test::on_fake_session;
using Selected = std::optional<std::string>;

// The second selection's result next to what the session remembered at that moment. `state` starts
// as an error, so an Outcome that was never filled in cannot pass for a success.
struct Outcome {
  Result<imap::MailboxState, MailError> state = err(MailError{});
  Selected selected;  // what the session remembers afterwards
};

// Selects `first` (force off), then `path`, and reports the second.
Outcome play(FakeServer& server, std::string first, std::string path, CapabilityFlags caps = {}) {
  auto out = on_fake_session<Outcome>(
      server.port(), caps,
      [&](SessionLease& lease) -> asio::awaitable<Outcome> {
        // With an empty `first` nothing is sent here, so the script has to begin with the SELECT
        // of `path`; with "INBOX" it has to begin with kInboxSelected.
        if (!first.empty()) {
          auto r = co_await select_folder(lease, first, false);
          EXPECT_TRUE(r.ok()) << r.error();
        }
        Outcome o;
        o.state = co_await select_folder(lease, path, false);
        o.selected = lease.session.selected;
        co_return o;
      },
      SessionLimits::standard(0.002));
  // Waiting comes first: a mismatch noted late in the script would be missed if the failures were
  // read before the server had ended.
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  return out;
}

// Script prefix for tests that start from a remembered INBOX. It has no end step, so the text
// appended to it must supply one, and it takes the tag name {a}, which leaves {t} and {u} for the
// commands that follow.
const char* const kInboxSelected =
    "C: {a} SELECT \"INBOX\"\n"
    "S: * 2 EXISTS\n"
    "S: {a} OK [READ-WRITE] done\n";

// Checks the command as well as the answer. "ü" is U+00FC, whose 16 bits give "APw" in modified
// base64, so the name goes out as Entw&APw-rfe. (CONDSTORE) is expected because the capability
// flag is set; the other tests set no flag and expect the bare SELECT.
TEST(FolderSelection, ReadsTheAnswer) {
  FakeServer server(
      "C: {t} SELECT \"Entw&APw-rfe\" (CONDSTORE)\n"
      "S: * FLAGS (\\Seen \\Deleted $Label)\n"
      "S: * OK [PERMANENTFLAGS (\\Seen \\Deleted \\*)] ok\n"
      "S: * 12 EXISTS\n"
      "S: * 1 RECENT\n"
      "S: * OK [UNSEEN 4] first\n"
      "S: * OK [UIDVALIDITY 3857529045] ok\n"
      "S: * OK [UIDNEXT 4392] ok\n"
      "S: * OK [HIGHESTMODSEQ 90060115205545359] ok\n"
      "S: {t} OK [READ-WRITE] done\n"
      "E\n");
  Outcome o = play(server, "", "Entwürfe", CapabilityFlags{.condstore = true});
  ASSERT_TRUE(o.state.ok()) << o.state.error();
  const imap::MailboxState& s = *o.state;
  EXPECT_EQ(s.exists, 12u);
  EXPECT_EQ(s.recent, 1u);
  EXPECT_EQ(s.first_unseen, 4u);
  // Above 2147483647, so reading it as a signed 32-bit number would fail here.
  EXPECT_EQ(s.uidvalidity, 3857529045u);
  EXPECT_EQ(s.uidnext, 4392u);
  // Needs 64 bits, and as an odd number above 2^56 it would not survive a detour through a double.
  EXPECT_EQ(s.highest_modseq, 90060115205545359u);
  EXPECT_EQ(s.flags, (std::vector<std::string>{"\\Seen", "\\Deleted", "$Label"}));
  EXPECT_EQ(s.permanent_flags, (std::vector<std::string>{"\\Seen", "\\Deleted", "\\*"}));
  EXPECT_EQ(o.selected, "Entwürfe") << "remembered as sent, not encoded";
}

// Each case starts with INBOX selected. Once a SELECT has gone out and did not succeed, the memory
// must be empty, or a later call for INBOX would be answered from it. A path turned down before
// sending leaves INBOX selected on both sides.
TEST(FolderSelection, FailuresLeaveNothingSelected) {
  struct Case {
    const char* name;
    std::string path;
    std::string answer;  // after the client's SELECT of `path`; the script's end
    MailError error;
    Selected selected;
  };
  // The error text keeps the readable path while the wire carries the encoded one: "Ä" is U+00C4,
  // which gives &AMQ-, and the slash stays outside the encoded runs.
  const Case cases[] = {
      {"refused: the path as sent in the text", "Entwürfe/Ä",
       "C: {t} SELECT \"Entw&APw-rfe/&AMQ-\"\nS: {t} NO [NONEXISTENT] Mailbox doesn't exist\nE\n",
       MailError{500, MailErrorKind::server, "Ordner Entwürfe/Ä konnte nicht geöffnet werden", std::nullopt},
       std::nullopt},
      {"BAD counts as a refusal", "Archiv", "C: {t} SELECT \"Archiv\"\nS: {t} BAD what\nE\n",
       MailError{500, MailErrorKind::server, "Ordner Archiv konnte nicht geöffnet werden", std::nullopt},
       std::nullopt},
      {"connection lost: not the folder's text", "Archiv", "C: {t} SELECT \"Archiv\"\nX\n",
       unreachable_error("ECONNRESET"), std::nullopt},
      {"silence", "Archiv", "C: {t} SELECT \"Archiv\"\nW: 800\n", unreachable_error("ETIMEDOUT"), std::nullopt},
      {"invalid path: nothing sent, selection kept", "Ar\tchiv", "E\n", bad_request_error("Ungültiger Ordner"),
       "INBOX"},
      {"empty path", "", "E\n", bad_request_error("Ungültiger Ordner"), "INBOX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(kInboxSelected + c.answer);
    Outcome o = play(server, "INBOX", c.path);
    ASSERT_FALSE(o.state.ok());
    EXPECT_EQ(o.state.error(), c.error);
    EXPECT_EQ(o.selected, c.selected);
  }
}

TEST(FolderSelection, SelectsAgainOnlyWhenItMust) {
  // INBOX twice: one SELECT. Then a failed SELECT of A, after which INBOX
  // is no longer selected on the server either. "inbox" is another path.
  FakeServer server(
      "C: {a} SELECT \"INBOX\"\nS: {a} OK done\n"
      "C: {b} SELECT \"A\"\nS: {b} NO no\n"
      "C: {c} SELECT \"INBOX\"\nS: {c} OK done\n"
      "C: {d} SELECT \"inbox\"\nS: {d} OK done\n"
      "C: {e} SELECT \"inbox\"\nS: {e} OK done\n"
      "E\n");
  auto r = on_fake_session<Result<Unit, MailError>>(
      server.port(), {}, [](SessionLease& lease) -> asio::awaitable<Result<Unit, MailError>> {
        struct Step {
          const char* path;
          bool force;
          bool ok;
        };
        // Seven steps but five SELECTs: INBOX sends {a}, INBOX again sends nothing, A sends {b}
        // and fails, INBOX sends {c}, inbox sends {d}, the forced inbox sends {e}, and the last
        // inbox sends nothing. The results alone would not show a needless SELECT; the script
        // does.
        for (Step s : {Step{"INBOX", false, true}, Step{"INBOX", false, true}, Step{"A", false, false},
                       Step{"INBOX", false, true}, Step{"inbox", false, true}, Step{"inbox", true, true},
                       Step{"inbox", false, true}}) {
          auto r = co_await select_folder(lease, s.path, s.force);
          EXPECT_EQ(r.ok(), s.ok) << s.path;
        }
        co_return Unit{};
      });
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
}

// In IMAP, CLOSE also removes the messages marked \Deleted, while UNSELECT just leaves the folder.
// Without UNSELECT the session therefore forgets its selection and sends nothing.
TEST(FolderSelection, CloseNeverSendsClose) {
  struct Case {
    const char* name;
    bool unselect;
    std::string script;  // after INBOX is selected
    bool ok;
  };
  const Case cases[] = {
      {"UNSELECT offered", true, "C: {u} UNSELECT\nS: {u} OK done\n", true},
      {"UNSELECT refused", true, "C: {u} UNSELECT\nS: {u} BAD no\n", false},
      {"no UNSELECT: nothing at all", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(std::string(kInboxSelected) + c.script + "E\n");
    auto r = on_fake_session<Result<Selected, MailError>>(
        server.port(), {},
        [](SessionLease& lease) -> asio::awaitable<Result<Selected, MailError>> {
          auto s = co_await select_folder(lease, "INBOX", false);
          if (!s) co_return err(std::move(s.error()));
          auto closed = co_await close_folder(lease);
          // Forgotten whatever the answer; a second close has nothing to do.
          auto again = co_await close_folder(lease);
          EXPECT_TRUE(again.ok());
          // A refusal is passed on only after the second close has run, so the refused case also
          // shows that the selection was forgotten: its script holds a single UNSELECT, and
          // another one would meet the end step.
          if (!closed) co_return err(std::move(closed.error()));
          co_return lease.session.selected;
        },
        SessionLimits::standard(0.002), SessionExtensions{.unselect = c.unselect});
    EXPECT_TRUE(server.wait(5s));
    EXPECT_TRUE(server.failures().empty()) << server.report();
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) EXPECT_EQ(*r, std::nullopt);
    else EXPECT_EQ(r.error(), (MailError{500, MailErrorKind::server, "Fehler beim Mailserver", std::nullopt}));
  }
}

}  // namespace
}  // namespace qdx::mail
