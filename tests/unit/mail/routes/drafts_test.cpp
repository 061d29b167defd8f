// Drafts against scripted answers: which copies count as the draft, what
// savedraft removes (the replaced UID only while it is a draft), and the
// arguments refused before any command.
#include "mail/routes/drafts.h"

#include <gtest/gtest.h>

#include "mail/routes/routes.h"
#include "mail/routes/select.h"
#include "route_play.h"

namespace qdx::mail {
namespace {

using Json = nlohmann::json;
using qdx::test::RouteResult;

// Plays scripted IMAP dialogues against find_drafts_by_message_id, save_draft and
// route_deletedraft and compares the JSON or the MailError that comes back. The lookup dialogue is
// shared: saving runs APPEND, SELECT, lookup and removal, deleting runs SELECT, lookup and
// removal. fixed_draft takes the place of the message builder, so the length of the appended
// literal is known in advance. The scripts spell out the commands in sequence, so a change in
// their order or wording has to be made here as well.
const Account kAccount;

// One FETCH answer of the draft lookup with its header section (escapes
// as in the script's I: lines).
std::string fetch_answer(int seq, int uid, const char* flags, const std::string& header, std::size_t size) {
  // The number in braces counts octets once the escapes are resolved: "Message-ID: <id@b>" has 18,
  // and the two line ends after it make 22. A wrong size would shift where the literal ends and
  // the closing parenthesis begins.
  return "S: * " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags +
         ") BODY[HEADER.FIELDS (MESSAGE-ID)] {" + std::to_string(size) + "}\nI: " + header + ")\\r\\n\n";
}

// SEARCH and FETCH of UIDs 12 to 15 for "<id@b>": 12 and 15 (folded) are
// copies of the draft, 13 lacks \Draft, 14 names the id only second.
const std::string kLookup =
    "C: {q} UID SEARCH HEADER Message-ID \"<id@b>\"\nS: * SEARCH 12 15 13 14\nS: {q} OK\n"
    "C: {f} UID FETCH 12:15 (UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\n" +
    fetch_answer(1, 12, "\\Draft \\Seen", "Message-ID: <id@b>\\r\\n\\r\\n", 22) +
    fetch_answer(4, 15, "\\Seen \\draft", "Message-ID:\\r\\n <id@b>\\r\\n\\r\\n", 24) +
    fetch_answer(2, 13, "\\Seen", "Message-ID: <id@b>\\r\\n\\r\\n", 22) +
    fetch_answer(3, 14, "\\Draft", "Message-ID: <x@y> <id@b>\\r\\n\\r\\n", 28) + "S: {f} OK\n";
const std::string kNothingFound = "C: {q} UID SEARCH HEADER Message-ID \"<id@b>\"\nS: * SEARCH\nS: {q} OK\n";

// SEARCH answers 12 15 13 14 and the FETCH still asks for 12:15, so the UIDs are sorted and joined
// into a range first. UID 15 passes with \draft in lower case, so the flag is matched without
// regard to case.
TEST(DraftRoutes, LookupKeepsOnlyRealCopies) {
  auto r = play_steps(kLookup + "E\n", kUidplus, [](SessionLease& l) -> asio::awaitable<RouteResult> {
    auto found = co_await find_drafts_by_message_id(l, "<id@b>");
    if (!found) co_return err(std::move(found.error()));
    co_return Json(*found);
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json({12, 15}));
}

// The draft's message: one line of the script, then the command's CR LF.
const std::string kDraftLine = "Message-ID: <id@b>";
// Both arguments are ignored, which keeps the literal at 18 octets plus CR LF, the {20} in the
// APPEND lines.
Result<std::string, MailError> fixed_draft(const Account&, const OutgoingMail&) { return kDraftLine + "\r\n"; }

const Json kMail = {{"subject", "Entwurf"}, {"body", "Text"}, {"messageId", "<id@b>"}};

Json draft_body(Json extra = Json::object()) {
  Json b = {{"mail", kMail}, {"path", "Drafts"}};
  b.update(extra);
  return b;
}

TEST(DraftRoutes, SaveDraftRemovesOlderCopiesAndTheReplacedDraft) {
  // The literal waits for the server's "+" line. The empty C: line is the CR LF that ends the
  // APPEND command itself. SELECT comes after the APPEND, so the lookup can see the new copy.
  auto stored = [](const char* completion) {
    return "C: {a} APPEND \"Drafts\" (\\Draft \\Seen) {20}\nS: + go\nC: " + kDraftLine + "\nC:\nS: {a} " +
           completion + "\nC: {s} SELECT \"Drafts\"\nS: * 15 EXISTS\nS: {s} OK [READ-WRITE] done\n";
  };
  auto removed = [](const char* set) {
    return std::string("C: {d} UID STORE ") + set + " +FLAGS.SILENT (\\Deleted)\nS: {d} OK\nC: {e} UID EXPUNGE " +
           set + "\nS: {e} OK\n";
  };
  // The replaced UID gets a FETCH of its own when the lookup did not return it; the rows that
  // replace 12 or 15 go without this line.
  const std::string ask9 = "C: {g} UID FETCH 9 (UID FLAGS)\n";
  struct Row {
    const char* name;
    Json extra;
    std::string after_store;
    Json uid;
  };
  // Of the copies 12 and 15 the higher UID is the new one, so 12 is the older copy to remove. UID
  // 9 joins the set as "9,12" while it still carries \Draft. Replacing 12 adds nothing, as it is
  // in the set already, and replacing 15 must not delete what was just saved. A replaceUid of 0 or
  // 2^32 is ignored without failing the save, since IMAP UIDs run from 1 to 4294967295.
  const Row rows[] = {
      {"older copy and the replaced draft", {{"replaceUid", 9}, {"replacePath", "Drafts"}},
       kLookup + ask9 + "S: * 3 FETCH (UID 9 FLAGS (\\Draft))\nS: {g} OK\n" + removed("9,12"), 15},
      {"replaced message no longer a draft", {{"replaceUid", 9}, {"replacePath", "Drafts"}},
       kLookup + ask9 + "S: * 3 FETCH (UID 9 FLAGS (\\Seen \\Answered))\nS: {g} OK\n" + removed("12"), 15},
      {"replaced message gone", {{"replaceUid", 9}, {"replacePath", "Drafts"}},
       kLookup + ask9 + "S: {g} OK\n" + removed("12"), 15},
      {"replaced UID among the copies", {{"replaceUid", 12}, {"replacePath", "Drafts"}}, kLookup + removed("12"), 15},
      {"replaced UID is the new copy", {{"replaceUid", 15}, {"replacePath", "Drafts"}}, kLookup + removed("12"), 15},
      {"replaceUid without replacePath", {{"replaceUid", 9}}, kLookup + removed("12"), 15},
      {"replaceUid 0 names no message", {{"replaceUid", 0}, {"replacePath", "Drafts"}}, kLookup + removed("12"), 15},
      {"replaceUid above 2^32-1", {{"replaceUid", 4294967296ull}, {"replacePath", "Drafts"}},
       kLookup + removed("12"), 15},
      {"not found again: nothing removed", {{"replaceUid", 9}, {"replacePath", "Drafts"}}, kNothingFound, nullptr},
  };
  // The server named the new copy, and the lookup found only older ones.
  const Row unconfirmed = {"new copy not among those found", {{"replaceUid", 9}, {"replacePath", "Drafts"}}, kLookup,
                           nullptr};
  struct Completion {
    const Row* row;
    const char* text;
  };
  std::vector<Completion> runs;
  // row has to be a reference, because its address is stored and that of a loop copy would dangle.
  // Nine rows with two completions each, plus unconfirmed, make 19 runs.
  for (const Row& row : rows) {
    // APPENDUID names the new UID outright; the plain OK leaves it to the lookup. Both must give
    // the same answer.
    runs.push_back({&row, "OK [APPENDUID 1 15] stored"});
    runs.push_back({&row, "OK stored"});
  }
  // The server names 16 but the lookup returns 12 and 15, so uid is null and nothing is removed,
  // not even the older copies.
  runs.push_back({&unconfirmed, "OK [APPENDUID 1 16] stored"});
  for (const Completion& run : runs) {
    const Row& row = *run.row;
    SCOPED_TRACE(std::string(row.name) + ", " + run.text);
    Json body = draft_body(row.extra);
    auto r = play_steps(stored(run.text) + row.after_store + "E\n", kUidplus, [&](SessionLease& l) {
      return save_draft(l, body, kAccount, fixed_draft);
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"uid", row.uid}}));
  }
}

TEST(DraftRoutes, SaveDraftFailures) {
  struct Row {
    const char* name;
    std::string script;
    MailError error;
  };
  const std::string append = "C: {a} APPEND \"Drafts\" (\\Draft \\Seen) {20}\n";
  // The first row has no "+" line, so the message text is not sent. In the second the APPEND
  // succeeded, yet the lookup's error is returned, unlike a lookup that runs and finds nothing,
  // which gives a null uid.
  const Row rows[] = {
      {"APPEND refused", append + "S: {a} NO [OVERQUOTA] Quota exceeded\n",
       server_error("Entwurf konnte nicht gespeichert werden")},
      // The new copy stays; the error is all the web interface learns.
      {"lookup refused after the APPEND",
       append + "S: + go\nC: " + kDraftLine + "\nC:\nS: {a} OK\nC: {s} SELECT \"Drafts\"\nS: {s} OK\n" +
           "C: {q} UID SEARCH HEADER Message-ID \"<id@b>\"\nS: {q} BAD no\n",
       server_error("Suche im Ordner fehlgeschlagen")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json body = draft_body();
    auto r = play_steps(row.script + "E\n", kUidplus,
                        [&](SessionLease& l) { return save_draft(l, body, kAccount, fixed_draft); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.error);
  }
}

TEST(DraftRoutes, ArgumentsAreRefusedBeforeAnyCommand) {
  struct Row {
    const char* name;
    Json body;
    MailError error;
  };
  auto without = [](const char* key) {
    Json m = kMail;
    m.erase(key);
    return m;
  };
  auto mail_with = [](Json changes) {
    Json m = kMail;
    m.update(changes);
    return m;
  };
  // The empty object breaks several rules at once and shows which is checked first. The folder
  // name is split into two literals because \x takes in all hex digits that follow, and the "af"
  // of "afts" would count as such.
  const Row rows[] = {
      {"no mail, no path: the mail first", Json::object(), bad_error("Entwurf unvollständig")},
      {"mail without body", {{"mail", without("body")}, {"path", "Drafts"}}, bad_error("Entwurf unvollständig")},
      {"mail of the wrong shape", {{"mail", Json::array({1})}, {"path", "Drafts"}}, bad_error("Entwurf unvollständig")},
      {"mail without messageId", {{"mail", without("messageId")}, {"path", "Drafts"}},
       bad_error("Ungültige Message-ID")},
      {"messageId with a blank", {{"mail", mail_with({{"messageId", "<a b@c>"}})}, {"path", "Drafts"}},
       bad_error("Ungültige Message-ID")},
      {"no path", {{"mail", kMail}}, bad_error("Feld „path“ fehlt")},
      {"replaced draft in another folder", draft_body({{"replaceUid", 7}, {"replacePath", "INBOX"}}),
       bad_error("Entwurf liegt nicht im Ordner „Entwürfe“")},
      {"path refused by the folder check", {{"mail", kMail}, {"path", "Dr\x01" "afts"}}, bad_error("Ungültiger Ordner")},
      {"the builder's own refusal", draft_body({{"mail", mail_with({{"to", Json::array({{{"name", ""}, {"address", "x"}}})}})}}),
       bad_error("Ungültige Adresse: x")},
  };
  // Stands in for the MIME builder: refuses an address without "@".
  auto builder = [](const Account&, const OutgoingMail& m) -> Result<std::string, MailError> {
    for (const auto& a : m.to)
      if (a.address.find('@') == std::string::npos) return err(bad_error(("Ungültige Adresse: " + a.address).c_str()));
    return std::string("x\r\n");
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = play_steps("E\n", kUidplus, [&](SessionLease& l) { return save_draft(l, row.body, kAccount, builder); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.error);
  }

  const Row deletes[] = {
      {"deletedraft: no path", {{"messageId", "<id@b>"}}, bad_error("Feld „path“ fehlt")},
      {"deletedraft: no messageId", {{"path", "Drafts"}}, bad_error("Ungültige Message-ID")},
      {"deletedraft: messageId a number", {{"path", "Drafts"}, {"messageId", 5}}, bad_error("Ungültige Message-ID")},
      {"deletedraft: no closing bracket", {{"path", "Drafts"}, {"messageId", "<id@b"}}, bad_error("Ungültige Message-ID")},
  };
  for (const Row& row : deletes) {
    SCOPED_TRACE(row.name);
    auto r = refused_silently(route_deletedraft, row.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.error);
  }
}

TEST(DraftRoutes, DeleteDraftRemovesTheCopiesFound) {
  struct Row {
    const char* name;
    std::string lookup;
    std::string removal;
  };
  // Deleting takes both copies, 12 and 15, whereas saving spares the newest. With no copy found
  // there is no STORE or EXPUNGE and the answer is still ok, so deleting a draft that is already
  // gone succeeds.
  const Row rows[] = {
      {"two copies", kLookup,
       "C: {d} UID STORE 12,15 +FLAGS.SILENT (\\Deleted)\nS: {d} OK\nC: {e} UID EXPUNGE 12,15\nS: {e} OK\n"},
      {"none", kNothingFound, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string script = "C: {s} SELECT \"Drafts\"\nS: {s} OK\n" + row.lookup + row.removal + "E\n";
    auto r = play_route(script, route_deletedraft, Json{{"path", "Drafts"}, {"messageId", "<id@b>"}}, kUidplus);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"ok", true}}));
  }
}

}  // namespace
}  // namespace qdx::mail
