// The SMTP client against aiosmtpd (tests/peers/smtp.sh): STARTTLS and
// implicit TLS, PLAIN and LOGIN as the server offers them, the bytes the
// server received, refused and deferred recipients, lines over 998 bytes,
// and what the "send" route makes of long names and unusual addresses.
#include <gmime/gmime.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/session/session.h"
#include "mail/smtp/client.h"
#include "mail/smtp/routes.h"
#include "support/route_fixture.h"
#include "support/test_ca.h"
#include "unit/mail/smtp/smtp_peer.h"

namespace {

using namespace qdx::mail::smtp;
using qdx::mail::Account;
using qdx::mail::MailError;
using Outcome = qdx::Result<qdx::Unit, MailError>;

// The first QDX_SMTP_PEER in the binary starts the one peer with this certificate and key.
// SmtpPeer::get ignores the pair given in later calls, so tests that need another certificate
// cannot ask for it here.
const auto& kPeerTestCa = qdx::test::test_ca();

// The port and the secure flag have to change together: true pairs the implicit TLS port with a
// client that starts in TLS, false the other port with a client that upgrades by STARTTLS. A test
// that wants a refused login passes another password than the default.
Account account(const qdx::test::SmtpPeer& peer, bool secure, std::string pass = "secret1") {
  Account a;
  a.user = "alice@example.test";
  a.pass = std::move(pass);
  a.imap = {"localhost", 993, true};
  a.smtp = {"localhost", secure ? peer.smtps_port() : peer.starttls_port(), secure};
  return a;
}

// A transport that cannot be built comes back as the same Outcome as a failed send, so callers
// check one result. The lambda may hold references because run_task returns the finished Outcome
// before they go out of scope.
Outcome send(const Account& a, const Envelope& env, const std::string& message) {
  auto config = build_smtp_transport(a);
  if (!config) return qdx::err(config.error());
  return qdx::test::run_task<Outcome>([&]() { return send_message(*config, env, message); });
}

TEST(SmtpPeerTest, ConnectionTestOnBothPorts) {
  QDX_SMTP_PEER(peer, kPeerTestCa.cert_file, kPeerTestCa.key_file);
  for (bool secure : {false, true}) {
    Account good = account(*peer, secure);
    auto ok = qdx::test::run_task<Outcome>([&]() { return test_smtp_connection(good); });
    EXPECT_TRUE(ok.ok()) << secure << ": " << (ok.ok() ? "" : ok.error().message);
    Account bad = account(*peer, secure, "wrong");
    auto refused = qdx::test::run_task<Outcome>([&]() { return test_smtp_connection(bad); });
    // An assertion, since the next line reads error(), which needs a failed result.
    ASSERT_FALSE(refused.ok()) << secure;
    EXPECT_EQ(refused.error().status, 401) << secure;
  }
}

TEST(SmtpPeerTest, ReceivedByteForByte) {
  QDX_SMTP_PEER(peer, kPeerTestCa.cert_file, kPeerTestCa.key_file);
  // Lines that begin with a dot, a lone dot line, 8-bit text, a long line.
  const std::string message =
      "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      ".leading dot\r\n.\r\n..two\r\nGrüße aus Köln\r\n" + std::string(900, 'x') + "\r\n";
  for (bool secure : {false, true}) {
    // The peer and its spool are shared by the whole binary, so numbers go on from earlier tests.
    // With 2 messages in the spool the next one is number 3. The count has to be read before the
    // send.
    std::size_t n = peer->count() + 1;
    Envelope env{"alice@example.test", {"bob@example.test", "carol@example.test"}};
    auto r = send(account(*peer, secure), env, message);
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto got = peer->message(n);
    ASSERT_TRUE(got);
    // The dot lines travel with a second dot in front, which the peer takes off again. Equality
    // therefore fails if the client stuffs too little or too much, or touches the 8-bit bytes.
    EXPECT_EQ(got->bytes, message);
    EXPECT_EQ(got->meta["mail_from"], "alice@example.test");
    EXPECT_EQ(got->meta["rcpt_tos"], nlohmann::json::array({"bob@example.test", "carol@example.test"}));
    EXPECT_EQ(got->meta["auth_login"], "alice@example.test");
    EXPECT_EQ(got->meta["tls"], true);
    // SIZE is the length of the message before dot-stuffing. The arrays are compared in order, so
    // SIZE has to come before BODY in MAIL FROM.
    EXPECT_EQ(got->meta["mail_options"], nlohmann::json::array({"SIZE=" + std::to_string(message.size()),
                                                                 "BODY=8BITMIME"}));

    // A second reading by an independent parser: the encoded word holds C3 BC and C3 9F, which
    // decode to "ü" and "ß".
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(got->bytes.data(), got->bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    ASSERT_NE(parsed, nullptr);
    EXPECT_STREQ(g_mime_message_get_subject(parsed), "Grüße");
    // The message, parser and stream were each created here with one reference, so each needs its
    // own unref.
    g_object_unref(parsed);
    g_object_unref(parser);
    g_object_unref(stream);
  }
}

TEST(SmtpPeerTest, RefusedAndDeferredRecipientsSendNothing) {
  QDX_SMTP_PEER(peer, kPeerTestCa.cert_file, kPeerTestCa.key_file);
  struct Case {
    const char* name;
    std::string recipient;
    std::string message;
  };
  // Both rows end in status 500; only the text tells a permanent refusal from a temporary one.
  const std::vector<Case> cases = {
      {"550", "perm5xx@example.test", "Versand vom Mailserver abgelehnt"},
      {"451", "temp4xx@example.test", "Mailserver lehnt den Versand vorübergehend ab"},
  };
  for (const Case& c : cases) {
    std::size_t before = peer->count();
    // The accepted recipient comes first, so the refusal arrives when the server has already said
    // yes to bob. One refused recipient must stop the mail for both, which the unchanged count
    // shows.
    auto r = send(account(*peer, true), Envelope{"alice@example.test", {"bob@example.test", c.recipient}},
                  "Subject: x\r\n\r\nx\r\n");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().status, 500) << c.name;
    EXPECT_EQ(peer->count(), before) << c.name;
  }
}

// The peer refuses a line of 999 bytes as strict servers do; 998 pass.
TEST(SmtpPeerTest, StrictOnLineLength) {
  QDX_SMTP_PEER(peer, kPeerTestCa.cert_file, kPeerTestCa.key_file);
  // The length is that of the line without its CRLF: 998 bytes make 1000 on the wire.
  for (std::size_t n : {998u, 999u}) {
    std::size_t before = peer->count();
    auto r = send(account(*peer, true), Envelope{"alice@example.test", {"bob@example.test"}},
                  "Subject: x\r\n\r\n" + std::string(n, 'x') + "\r\n");
    EXPECT_EQ(r.ok(), n == 998) << n;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, "Versand vom Mailserver abgelehnt") << n;
    }
    // At 998 the spool grows by one; at 999 it must stay as it was, so a refused message leaves
    // nothing behind.
    EXPECT_EQ(peer->count(), before + (n == 998 ? 1 : 0)) << n;
  }
}

// Through the "send" route: names that once made lines too long or held
// line breaks, a quoted local part with ">" as sender and recipient, and
// an address of 318 bytes (longest local part and domain).
TEST(SmtpPeerTest, SendRouteLongNamesAndQuotedPaths) {
  QDX_SMTP_PEER(peer, kPeerTestCa.cert_file, kPeerTestCa.key_file);
  // Three labels of 63 and their dots make 192 bytes, the last label of 61 brings the domain to
  // 253. With 64 for the local part and one for "@" the address has 318.
  std::string domain;
  for (int i = 0; i < 3; ++i) domain += std::string(63, 'd') + ".";
  domain += std::string(61, 't');
  const std::string longest = std::string(64, 'l') + "@" + domain;
  const std::string quoted = "\"a>b\"@example.test";
  // Written as a quoted string, each of the 900 quotes in the first name would need a backslash,
  // 1800 bytes in one piece. The cc name tries to start a header line of its own.
  nlohmann::json mail = {
      {"from", {{"name", "Anna"}, {"address", quoted}}},
      {"to", nlohmann::json::array({{{"name", std::string(900, '"')}, {"address", "bob@example.test"}},
                                    {{"name", ""}, {"address", quoted}}})},
      {"cc", nlohmann::json::array({{{"name", "Eve\r\nBcc: x@evil.test"}, {"address", longest}}})},
      {"subject", "Lange Namen"},
      {"body", "Hallo"},
  };
  std::size_t n = peer->count() + 1;
  Account a = account(*peer, true);
  const nlohmann::json body = {{"mail", mail}};
  auto r = qdx::test::run_task<qdx::Result<std::string, MailError>>(
      [&]() { return run_send_route(body, a, SmtpLimits::standard()); });
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto got = peer->message(n);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["mail_from"], quoted);
  // The envelope takes to first, then cc, each address exactly as given, quotes included.
  EXPECT_EQ(got->meta["rcpt_tos"], nlohmann::json::array({"bob@example.test", quoted, longest}));

  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(got->bytes.data(), got->bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
  ASSERT_NE(parsed, nullptr);
  // The list belongs to the parsed message, so it is not released here and must not be used after
  // the unref below.
  InternetAddressList* to = g_mime_message_get_to(parsed);
  ASSERT_EQ(internet_address_list_length(to), 2);
  EXPECT_EQ(std::string(internet_address_get_name(internet_address_list_get_address(to, 0))),
            std::string(900, '"'));
  InternetAddressList* cc = g_mime_message_get_cc(parsed);
  ASSERT_EQ(internet_address_list_length(cc), 1);
  // CR and LF each became one space, hence two spaces after "Eve". The rest of the name stays as
  // plain text, and the next check finds no Bcc field made from it.
  EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(cc, 0)), "Eve  Bcc: x@evil.test");
  EXPECT_EQ(g_mime_object_get_header(GMIME_OBJECT(parsed), "Bcc"), nullptr);
  g_object_unref(parsed);
  g_object_unref(parser);
  g_object_unref(stream);
}

}  // namespace
