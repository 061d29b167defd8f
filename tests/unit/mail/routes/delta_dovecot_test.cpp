// The route "delta" against Dovecot, through mail_call's dispatcher: the
// first call, an unchanged folder, flag changes, arrivals and expunges,
// with CONDSTORE and without, and the commands as Dovecot's rawlog shows
// them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/routes/delta_token.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::descending_uids;

using qdx::test::backslash_date_folder;
using qdx::test::Json;
using qdx::test::Lines;
using qdx::test::Listener;
using qdx::test::TestUser;
using Uids = std::vector<std::uint32_t>;

// The tests share one pattern: seed a folder, warm up the account, take a rawlog mark, call the
// route and read the commands sent since the mark. The mark must come right before the call under
// test, or commands of earlier calls would be counted with it.
class DeltaOnDovecot : public qdx::test::RouteTest {
 protected:
  // The route's answer; fails the test on an error.
  Json delta(const Account& a, const std::string& path, const std::optional<std::string>& token = std::nullopt) {
    // "token" is left out, not sent as null, when there is none; this is how a first call looks.
    Json body{{"path", path}};
    if (token) body["token"] = *token;
    auto r = call(a, "delta", body);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    // After a failure the caller gets an empty object, so its next at() throws and ends the test
    // there.
    return r.ok() ? *r : Json::object();
  }

  // Keeps the order of the answer, because the tests compare the order of delivery too.
  static Uids upserted_uids(const Json& answer) {
    Uids out;
    for (const auto& s : answer.at("upserted")) out.push_back(s.at("uid").get<std::uint32_t>());
    return out;
  }

  static DeltaToken token_of(const Json& answer) {
    auto t = read_delta_token(answer.at("token").get<std::string>());
    EXPECT_TRUE(t) << answer.at("token");
    return t.value_or(DeltaToken{});
  }

  // With `add` the generated messages join those already in the folder: after 1,200 messages, one
  // more gets UID 1201. The quoted line "> alt" is in each body so that a preview of just "Hallo
  // 1200" shows it was left out.
  void seed_generated(const TestUser& user, int count, bool add = false, const std::string& path = "INBOX") {
    Json folder{{"path", path}, {"generate", {{"count", count}, {"body", "Hallo {n}\r\n\r\n> alt\r\n"}}}};
    if (add) folder["add"] = true;
    seed(user, {{"folders", {folder}}});
  }

  // Lines of `all` that begin with `prefix`.
  static std::size_t count_prefix(const Lines& all, const std::string& prefix) {
    // rfind with position 0 can match only at the start of the line, so a prefix further inside
    // does not count. The comparison adds 1 or 0.
    std::size_t n = 0;
    for (const auto& l : all) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};


// Follows one folder through three calls, each with the token of the call before. The later
// expectations depend on the earlier steps: UIDs 701 to 1200 are delivered first, and only these
// are looked at for changed flags afterwards.
TEST_F(DeltaOnDovecot, FirstCallUnchangedThenChanged) {
  auto user = make_user();
  seed_generated(user, 1200);
  auto a = account(user);
  warm_up(a);

  auto mark = rawlog_mark(user);
  Json first = delta(a, "INBOX");
  EXPECT_EQ(upserted_uids(first), descending_uids(1200, 701)) << "the 500 newest, newest first";
  EXPECT_EQ(first.at("removed"), Json::array());
  const Json& newest = first.at("upserted").at(0);
  EXPECT_EQ(newest.at("subject"), "Nachricht 1200");
  EXPECT_EQ(newest.at("preview"), "Hallo 1200");
  EXPECT_EQ(newest.at("from"), (Json{{"address", "sender@example.test"}, {"name", "Absender"}}));
  EXPECT_EQ(newest.at("messageId"), "<seed.0.1200@example.test>");
  EXPECT_EQ(newest.at("conversation"), "<seed.0.1200@example.test>");
  EXPECT_FALSE(newest.at("seen").get<bool>());
  DeltaToken t1 = token_of(first);
  EXPECT_EQ(t1.u, "1:1200");
  EXPECT_EQ(t1.m, 701u);
  EXPECT_EQ(t1.w, 701u);
  ASSERT_TRUE(t1.ms);
  Lines sent = commands(user, mark);
  // Ends the test before the fixed positions below are read from a list that is too short.
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0], "SELECT \"INBOX\" (CONDSTORE)");
  EXPECT_EQ(sent[1], "UID SEARCH UNDELETED");
  // Only the start is compared, as the list of header fields goes on behind it.
  EXPECT_EQ(sent[2].rfind("UID FETCH 1101:1200 (UID FLAGS INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (SUBJECT ", 0), 0u)
      << sent[2];
  EXPECT_EQ(sent[3], "UID FETCH 1101:1200 (UID BODY.PEEK[1]<0.2048>)");
  // 500 summaries in batches of 100 take five fetches, and the preview of each batch one more. The
  // first batch is the newest, 1101:1200.
  EXPECT_EQ(count_prefix(sent, "UID FETCH"), 10u) << "five batches, one preview fetch each";
  // A plain BODY[...] fetch sets \Seen by the IMAP standard; BODY.PEEK does not. The search
  // therefore has to come back without a hit.
  EXPECT_EQ(doveadm("search -u " + user.user + " mailbox INBOX SEEN"), "") << "reading never sets \\Seen";

  // Nothing changed: with CONDSTORE no FETCH at all.
  mark = rawlog_mark(user);
  Json same = delta(a, "INBOX", first.at("token").get<std::string>());
  EXPECT_EQ(same.at("upserted"), Json::array());
  EXPECT_EQ(same.at("removed"), Json::array());
  EXPECT_EQ(commands(user, mark), (Lines{"SELECT \"INBOX\" (CONDSTORE)", "UID SEARCH UNDELETED"}));
  EXPECT_EQ(token_of(same), t1);

  // Seen elsewhere, expunged, arrived.
  ASSERT_TRUE(doveadm("flags add -u " + user.user + " '\\Seen' mailbox INBOX uid 1100"));
  ASSERT_TRUE(doveadm("expunge -u " + user.user + " mailbox INBOX uid 900"));
  // The new message gets UID 1201, as IMAP does not reuse the expunged 900.
  seed_generated(user, 1, true);
  mark = rawlog_mark(user);
  Json changed = delta(a, "INBOX", same.at("token").get<std::string>());
  EXPECT_EQ(upserted_uids(changed), (Uids{1100, 1201})) << "changed first, then new";
  EXPECT_TRUE(changed.at("upserted").at(0).at("seen").get<bool>());
  EXPECT_EQ(changed.at("removed"), Json({900}));
  sent = commands(user, mark);
  // SELECT, the search, one flag fetch, then one summary and one preview fetch that the changed
  // and the new message share.
  ASSERT_EQ(sent.size(), 5u) << ::testing::PrintToString(sent);
  // The range leaves out 900, which is gone, 1201, which is new and read in full anyway, and
  // everything below 701, which was never delivered.
  EXPECT_EQ(sent[2], "UID FETCH 701:899,901:1200 (UID FLAGS) (CHANGEDSINCE " + *t1.ms + ")");
  EXPECT_EQ(sent[3].rfind("UID FETCH 1100,1201 (UID FLAGS INTERNALDATE BODYSTRUCTURE ", 0), 0u) << sent[3];
  EXPECT_EQ(sent[4], "UID FETCH 1100,1201 (UID BODY.PEEK[1]<0.2048>)");
  DeltaToken t3 = token_of(changed);
  EXPECT_EQ(t3.u, "1:899,901:1201");
  EXPECT_EQ(t3.m, 701u) << "the floor stays";
  EXPECT_EQ(t3.s, "1100");
}

// Without CONDSTORE the server cannot say what changed, so the flags of all delivered messages are
// read on every call. The answer still names only the messages whose flags differ.
TEST_F(DeltaOnDovecot, WithoutCondstoreFlagsAreReadEveryCall) {
  auto user = make_user();
  seed_generated(user, 30);
  auto a = account(user, Listener::NoCondstore);
  warm_up(a);
  Json first = delta(a, "INBOX");
  EXPECT_EQ(upserted_uids(first).size(), 30u);
  EXPECT_EQ(first.at("token").get<std::string>().find("\"ms\""), std::string::npos);

  ASSERT_TRUE(doveadm("flags add -u " + user.user + " '\\Flagged' mailbox INBOX uid 7"));
  auto mark = rawlog_mark(user);
  Json next = delta(a, "INBOX", first.at("token").get<std::string>());
  EXPECT_EQ(upserted_uids(next), (Uids{7}));
  EXPECT_TRUE(next.at("upserted").at(0).at("flagged").get<bool>());
  Lines sent = commands(user, mark);
  // As many commands as with CONDSTORE, but the flag fetch in third place has no CHANGEDSINCE and
  // returns all 30 messages.
  ASSERT_EQ(sent.size(), 5u) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent[0], "SELECT \"INBOX\"");
  EXPECT_EQ(sent[2], "UID FETCH 1:30 (UID FLAGS)");

  mark = rawlog_mark(user);
  Json same = delta(a, "INBOX", next.at("token").get<std::string>());
  EXPECT_EQ(same.at("upserted"), Json::array());
  // Even an unchanged folder costs the flag fetch here; what is saved are the summary and the
  // preview.
  EXPECT_EQ(commands(user, mark), (Lines{"SELECT \"INBOX\"", "UID SEARCH UNDELETED", "UID FETCH 1:30 (UID FLAGS)"}));
}

// Folders A and B use the same UIDs 1 to 3 under different UIDVALIDITY values, so equal numbers do
// not mean equal messages. Message 2 of B is marked \Deleted and must not be delivered.
TEST_F(DeltaOnDovecot, AnotherUidvalidityEmptyFoldersAndDeletedMessages) {
  auto user = make_user();
  Json deleted = {{"flags", {"\\Deleted"}}};
  seed(user, {{"folders",
               {{{"path", "A"}, {"uidvalidity", 1000}, {"messages", {Json::object(), Json::object(), Json::object()}}},
                {{"path", "B"}, {"uidvalidity", 2000}, {"messages", {Json::object(), deleted, Json::object()}}},
                {{"path", "Leer"}, {"messages", Json::array()}}}}});
  auto a = account(user);
  warm_up(a);

  Json first = delta(a, "A");
  EXPECT_EQ(token_of(first).uv, "1000");
  // The token of A on B: B's UIDVALIDITY differs, so everything the web
  // interface holds is gone, even UIDs that B delivers again.
  Json other = delta(a, "B", first.at("token").get<std::string>());
  // UIDs 1 and 3 are in both lists, so whoever applies this answer has to remove first and then
  // insert.
  EXPECT_EQ(other.at("removed"), Json({1, 2, 3}));
  EXPECT_EQ(upserted_uids(other), (Uids{3, 1})) << "no \\Deleted message";
  EXPECT_EQ(token_of(other).u, "1,3");

  auto mark = rawlog_mark(user);
  Json empty = delta(a, "Leer");
  EXPECT_EQ(empty.at("upserted"), Json::array());
  EXPECT_EQ(empty.at("removed"), Json::array());
  EXPECT_EQ(token_of(empty).m, 0u);
  EXPECT_EQ(commands(user, mark), (Lines{"SELECT \"Leer\" (CONDSTORE)"})) << "no search in an empty folder";
  // B's token covers 1 and 3 only, since 2 was never delivered from B, and so only these two are
  // reported as gone.
  Json emptied = delta(a, "Leer", other.at("token").get<std::string>());
  EXPECT_EQ(emptied.at("removed"), Json({1, 3})) << "another UIDVALIDITY again";

  auto missing = call(a, "delta", {{"path", "Nirgends"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (MailError{500, MailErrorKind::server, "Ordner Nirgends konnte nicht geöffnet werden", {}}));
  // A token alone does not name a folder; the request is refused with the name of the missing
  // field.
  auto no_path = call(a, "delta", {{"token", first.at("token")}});
  ASSERT_FALSE(no_path.ok());
  EXPECT_EQ(no_path.error().message, "Feld „path“ fehlt");
}

// A bulk arrival reaches the web interface over several calls, newest
// first, without any call fetching more than 500 summaries.
TEST_F(DeltaOnDovecot, BulkArrivalOverSeveralCalls) {
  auto user = make_user();
  seed_generated(user, 10);
  auto a = account(user);
  warm_up(a);
  Json answer = delta(a, "INBOX");
  seed_generated(user, 1200, true);
  Uids delivered;
  // At 500 summaries a call, 1,200 arrivals need at least three calls; the fourth leaves room to
  // finish.
  for (int call = 0; call < 4; ++call) {
    auto mark = rawlog_mark(user);
    // Each call must use the token of the one before, because an older token would bring the same
    // messages again.
    answer = delta(a, "INBOX", answer.at("token").get<std::string>());
    Uids got = upserted_uids(answer);
    EXPECT_LE(got.size(), 500u);
    // Five summary batches with a preview fetch each, and the flags.
    EXPECT_LE(count_prefix(commands(user, mark), "UID FETCH"), 11u);
    delivered.insert(delivered.end(), got.begin(), got.end());
  }
  // The UIDs run from 1210 down to 11 without a gap or a repeat; 1 to 10 were delivered before the
  // arrivals.
  EXPECT_EQ(delivered, descending_uids(1210, 11));
  EXPECT_EQ(token_of(answer).p, "");
}

// A date that cannot be read must not cost the message its summary, nor fail the intact message
// fetched in the same call.
TEST_F(DeltaOnDovecot, BackslashAtTheEndOfADateCommentFallsBackToTheInternalDate) {
  auto user = make_user();
  seed(user, {{"folders", {backslash_date_folder()}}});
  auto a = account(user);
  auto r = call(a, "delta", {{"path", "INBOX"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(upserted_uids(*r), (Uids{2, 1}));
  const Json& broken = r->at("upserted")[0];
  EXPECT_EQ(broken.at("subject"), "Bericht kaputt");
  // The replacement has the same form as other dates, UTC with milliseconds, so the reader need
  // not tell them apart.
  EXPECT_EQ(broken.at("date"), "2024-03-06T09:10:11.000Z") << "INTERNALDATE stands in";
  EXPECT_EQ(r->at("upserted")[1].at("subject"), "Bericht heil");
}

}  // namespace
}  // namespace qdx::mail
