// verify, send and sendmime through mail_call against Dovecot (IMAP and
// the sent copy) and aiosmtpd (SMTP): what the SMTP server received, byte
// for byte, and what the sent folder holds afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/route_fixture.h"
#include "unit/mail/smtp/smtp_peer.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;

const std::string kAuth =
    "Anmeldung abgelehnt – Benutzername oder Passwort prüfen (ggf. App-Passwort oder IMAP-Freigabe beim Anbieter).";

std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class SendOnPeers : public qdx::test::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // The SMTP peer uses Dovecot's certificate, so that one CA serves both.
    std::string why;
    peer_ = qdx::test::SmtpPeer::for_dovecot(env("CA_FILE"), &why);
    if (!peer_) FAIL() << why;
  }

  Account smtp_account(const qdx::test::TestUser& user, bool secure = true) {
    Account a = account(user);
    a.smtp = {"localhost", secure ? peer_->smtps_port() : peer_->starttls_port(), secure};
    a.user = user.user;
    return a;
  }

  // The peer reads its user list at every AUTH: the test's Dovecot user
  // logs in to both servers with the same password.
  void add_smtp_user(const qdx::test::TestUser& user) { peer_->add_user(user.user, user.pass); }

  static Json mail(const std::string& subject) {
    return {{"to", Json::array({{{"name", "Bob"}, {"address", "bob@example.test"}}})},
            {"subject", subject},
            {"body", "Hallo Bob,\n.\n.Punkt am Anfang\nGrüße"},
            {"messageId", "<" + subject + "@example.test>"}};
  }

  qdx::test::SmtpPeer* peer_ = nullptr;
};

TEST_F(SendOnPeers, VerifyTestsImapThenSmtp) {
  auto user = make_user();
  // Dovecot and the peer know different users: the IMAP half logs in as
  // the test's user, so the SMTP half sees its password and refuses it.
  Account a = smtp_account(user);
  auto smtp_refused = call(a, "verify");
  ASSERT_FALSE(smtp_refused.ok());
  EXPECT_EQ(smtp_refused.error().message, kAuth);
  EXPECT_EQ(smtp_refused.error().status, 401);

  Account unreachable_smtp = account(user);
  unreachable_smtp.smtp = {"localhost", unused_port(), true};
  auto r = call(unreachable_smtp, "verify");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Mailserver nicht erreichbar (ECONNREFUSED)");

  // The IMAP error first: the refused SMTP port is never tried.
  Account bad_imap = unreachable_smtp;
  bad_imap.pass = "wrong";
  auto imap_refused = call(bad_imap, "verify");
  ASSERT_FALSE(imap_refused.ok());
  EXPECT_EQ(imap_refused.error().message, kAuth);
}

TEST_F(SendOnPeers, SendStoresTheSameBytesInSentWithSeen) {
  auto user = make_user();
  add_smtp_user(user);
  for (bool secure : {true, false}) {
    Account acc = smtp_account(user, secure);
    std::size_t n = peer_->count() + 1;
    std::string subject = secure ? "gesendet-tls" : "gesendet-starttls";
    auto r = call(acc, "send", {{"mail", mail(subject)}, {"sentPath", "Sent"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"ok", true}}));
    auto got = peer_->message(n);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->meta["rcpt_tos"], Json::array({"bob@example.test"}));
    EXPECT_EQ(got->meta["auth_login"], user.user);
    EXPECT_NE(got->bytes.find("Message-ID: <" + subject + "@example.test>\r\n"), std::string::npos);
    EXPECT_EQ(got->bytes.find("Bcc:"), std::string::npos);
    Json sent = stored(acc, "Sent");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["flags"], Json::array({"\\Seen"}));
    EXPECT_EQ(sent.back()["bytes"], got->bytes);
  }
}

TEST_F(SendOnPeers, SentCopyOutcomesAreNotReported) {
  auto user = make_user();
  add_smtp_user(user);
  Account a = smtp_account(user);
  struct Case {
    const char* name;
    Json body_extra;
  };
  const std::vector<Case> cases = {
      {"no sentPath", Json::object()},
      {"empty sentPath", {{"sentPath", ""}}},
      {"sentPath a number", {{"sentPath", 5}}},
      {"folder that does not exist", {{"sentPath", "Nirgendwo"}}},
  };
  for (const Case& c : cases) {
    Json body{{"mail", mail("kopie")}};
    for (auto& [k, v] : c.body_extra.items()) body[k] = v;
    std::size_t n = peer_->count() + 1;
    auto r = call(a, "send", body);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_TRUE(peer_->message(n)) << c.name;
  }
  EXPECT_EQ(stored(a, "Sent"), Json::array());

  // Only bcc: sent to that address, without a Bcc field.
  Json only_bcc = mail("nur-bcc");
  only_bcc.erase("to");
  only_bcc["bcc"] = Json::array({{{"name", ""}, {"address", "hidden@example.test"}}});
  std::size_t n = peer_->count() + 1;
  auto r = call(a, "send", {{"mail", only_bcc}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto got = peer_->message(n);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["rcpt_tos"], Json::array({"hidden@example.test"}));
  EXPECT_EQ(got->bytes.find("hidden@"), std::string::npos);

  // Refused by the server: an error, and no copy.
  Json refused = mail("abgelehnt");
  refused["to"] = Json::array({{{"name", ""}, {"address", "perm5xx@example.test"}}});
  auto no = call(a, "send", {{"mail", refused}, {"sentPath", "Sent"}});
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().message, "Versand vom Mailserver abgelehnt");
  Json deferred = mail("spaeter");
  deferred["to"] = Json::array({{{"name", ""}, {"address", "temp4xx@example.test"}}});
  auto later = call(a, "send", {{"mail", deferred}, {"sentPath", "Sent"}});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message, "Mailserver lehnt den Versand vorübergehend ab");
  EXPECT_EQ(stored(a, "Sent"), Json::array());
}

TEST_F(SendOnPeers, SendmimeSendsHeadersThenTheContentWithCrlf) {
  auto user = make_user();
  add_smtp_user(user);
  Account a = smtp_account(user);
  // Bare LF, CRLF and a lone CR line ends; a line that begins with a dot.
  const std::string content =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=\"b1\"\n\n"
      "--b1\r\nContent-Type: text/plain\n\n.signed text\rsecond\n--b1--\n";
  const std::string expected_content =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\n.signed text\r\nsecond\r\n--b1--\r\n";
  Json m = mail("signiert");
  m["subject"] = "Ein sehr langer Betreff, der gefaltet werden muss, weil er weit über die Grenze einer Zeile geht";
  m["mimeContent"] = content;
  m["attachments"] = Json::array({{{"name", "a.txt"}, {"contentBase64", "eA=="}}});
  std::size_t n = peer_->count() + 1;
  auto r = call(a, "sendmime", {{"mail", m}, {"sentPath", "Sent"}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto got = peer_->message(n);
  ASSERT_TRUE(got);
  std::size_t at = got->bytes.find(expected_content);
  ASSERT_NE(at, std::string::npos) << got->bytes;
  EXPECT_EQ(at + expected_content.size(), got->bytes.size());
  std::string headers = got->bytes.substr(0, at);
  // One Content-Type only (the content's), no transfer encoding of the
  // built header block, no trace of the body or the attachment.
  EXPECT_EQ(got->bytes.find("Content-Type:"), at);
  EXPECT_EQ(headers.find("Content-Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(headers.find("a.txt"), std::string::npos);
  EXPECT_NE(headers.find("Subject: "), std::string::npos);
  EXPECT_NE(headers.find("\r\n "), std::string::npos) << "the long subject is folded and kept whole";
  EXPECT_NE(headers.find("MIME-Version: 1.0\r\n"), std::string::npos);
  Json sent = stored(a, "Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["bytes"], got->bytes);
  EXPECT_EQ(sent[0]["flags"], Json::array({"\\Seen"}));
}

}  // namespace
}  // namespace qdx::mail
