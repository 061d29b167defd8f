// The POP3 routes against a real Dovecot (POP3S and POP3 with STLS): the
// listing with sizes and identifiers, messages fetched byte for byte
// through dot-stuffing, deletion on QUIT, the budget, the UIDL flag of
// pop3verify and a refused login.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/route_fixture.h"
#include "unit/mail/smtp/smtp_peer.h"

namespace qdx::mail::pop3 {
namespace {

using qdx::test::Json;

// The first text has lines that begin with a dot and one that is a lone dot, so it comes back
// intact only if stuffing is undone correctly. The second opens its body with empty lines, and the
// third holds one line of 5000 bytes. Each ends in CR LF, which the byte comparison after the
// fetch needs.
const std::vector<std::string> kMessages = {
    "From: a@example.test\r\nSubject: eins\r\n\r\nHallo\r\n.hidden\r\n..\r\n.\r\nEnde\r\n",
    "From: b@example.test\r\nSubject: zwei\r\n\r\n\r\n\r\nLeerzeilen davor\r\n",
    "From: c@example.test\r\nSubject: drei\r\n\r\n" + std::string(5000, 'x') + "\r\n",
};

class Pop3OnDovecot : public qdx::test::RouteTest {
 protected:
  // The flag picks the port and the mode together: true connects with TLS from the first byte,
  // false starts in plain text and upgrades with STLS.
  Account pop_account(const qdx::test::TestUser& user, bool secure) {
    Account a = account(user);
    a.pop = ServerSettings{"localhost", static_cast<std::uint16_t>(std::stoi(env(secure ? "POP3S_PORT" : "POP3_PORT"))),
                           secure};
    return a;
  }
  // Messages are stored in the order of kMessages, and the tests rely on it: index i of the
  // listing is compared with kMessages[i].
  void seed_inbox(const qdx::test::TestUser& user) {
    Json messages = Json::array();
    for (const std::string& m : kMessages) messages.push_back({{"raw_base64", base64_encode(m)}});
    seed(user, {{"folders", {{{"path", "INBOX"}, {"messages", messages}}}}});
  }
};

TEST_F(Pop3OnDovecot, ListFetchAndDelete) {
  // Each pass makes its own user, because the pass deletes a message and the next one expects
  // three again.
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "POP3S" : "STLS");
    auto user = make_user();
    seed_inbox(user);
    Account a = pop_account(user, secure);

    auto listed = call(a, "pop3list");
    ASSERT_TRUE(listed) << listed.error();
    const Json& messages = (*listed)["messages"];
    ASSERT_EQ(messages.size(), kMessages.size());
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kMessages.size(); ++i) {
      // The listed size must equal the full byte count, line ends included and without any stuffed
      // dots.
      EXPECT_EQ(messages[i]["size"], kMessages[i].size());
      ids.push_back(messages[i]["uidl"].get<std::string>());
    }

    // The request asks for the second message before the first, so messages[0] below must be
    // kMessages[1]: the answer follows the request, not the mailbox. The unknown identifier lands
    // in "missing" without failing the call.
    auto fetched = call(a, "pop3fetch", {{"uidls", {ids[1], ids[0], "gibt-es-nicht"}}, {"delete", {ids[0]}}});
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_EQ((*fetched)["messages"].size(), 2u);
    EXPECT_EQ(*base64_decode((*fetched)["messages"][0]["raw"].get<std::string>()), kMessages[1]);
    EXPECT_EQ(*base64_decode((*fetched)["messages"][1]["raw"].get<std::string>()), kMessages[0]);
    EXPECT_EQ((*fetched)["missing"], Json::array({"gibt-es-nicht"}));
    EXPECT_EQ((*fetched)["deleted"], Json::array({ids[0]}));

    // A second call opens a new session. The message is gone there only if the first session ended
    // with an accepted QUIT, and the other two must keep their identifiers.
    auto after = call(a, "pop3list");
    ASSERT_TRUE(after) << after.error();
    ASSERT_EQ((*after)["messages"].size(), 2u);
    EXPECT_EQ((*after)["messages"][0]["uidl"], ids[1]);
    EXPECT_EQ((*after)["messages"][1]["uidl"], ids[2]);
  }
}

TEST_F(Pop3OnDovecot, BudgetVerifyAndRefusal) {
  auto user = make_user();
  seed_inbox(user);
  Account a = pop_account(user, true);
  auto listed = call(a, "pop3list");
  ASSERT_TRUE(listed) << listed.error();
  Json ids = Json::array();
  for (const Json& m : (*listed)["messages"]) ids.push_back(m["uidl"]);

  // One byte is less than any of the messages, yet the first is still fetched; the budget stops
  // the loop at the second.
  auto one = call(a, "pop3fetch", {{"uidls", ids}, {"maxBytes", 1}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)["messages"].size(), 1u);
  EXPECT_EQ((*one)["deleted"], Json::array());

  // pop3verify tests SMTP as well: the SMTP peer with this user.
  std::string why;
  qdx::test::SmtpPeer* smtp = qdx::test::SmtpPeer::for_dovecot(env("CA_FILE"), &why);
  ASSERT_TRUE(smtp) << why;
  // The peer has to know the user before pop3verify runs, since the route logs in there with the
  // same account.
  smtp->add_user(user.user, user.pass);
  a.smtp = {"localhost", smtp->smtps_port(), true};
  auto verified = call(a, "pop3verify");
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->dump(), R"({"ok":true,"uidl":true})");

  // Only the password changes, so the 401 comes from the login and not from the server settings
  // that worked above.
  a.pass = "falsch";
  auto refused = call(a, "pop3list");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().kind, MailErrorKind::auth);
}

}  // namespace
}  // namespace qdx::mail::pop3
