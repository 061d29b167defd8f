// The SMTP client against the scripted fake server: the opening (greeting,
// EHLO, STARTTLS, AUTH), the connection test's NOOP and QUIT, the mail
// transaction, and what a server does that a real one will not (silence,
// odd replies, closes mid-reply, plaintext injected before TLS).
#include "mail/smtp/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/mail/smtp/reply_texts.h"

#include "base/base64.h"
#include "support/fake_server.h"
#include "support/route_fixture.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using namespace qdx::mail::smtp;
using qdx::mail::Account;
using qdx::mail::MailError;
using qdx::mail::MailErrorKind;
using qdx::test::FakeServer;
using qdx::test::FakeServerOptions;
using Outcome = qdx::Result<qdx::Unit, MailError>;

// Binding the reference at namespace scope calls test_ca() during static initialisation, before a
// test runs. No other line uses the name, hence the attribute.
[[maybe_unused]] const auto& kTestCa = qdx::test::test_ca();

using namespace qdx::test::smtp_texts;

// The SASL PLAIN message: an empty authorisation identity, the user and the password, separated by
// NUL bytes. The NULs are built by length because a "\0" literal converted to a string would be
// empty.
std::string plain_response(const std::string& user, const std::string& pass) {
  return qdx::base64_encode(std::string(1, '\0') + user + std::string(1, '\0') + pass);
}
// Must match the user and password set in account(), or the scripts would expect a login the
// client does not send.
const std::string kPlain = plain_response("alice@example.test", "secret1");

// Greeting and EHLO with these keywords, on a plain connection.
std::string hello(const std::string& keywords) {
  // In these scripts "S:" is a line the server sends, "C:" one the client must send literally, and
  // "R:" a pattern. The EHLO name is matched by a pattern, so the tests do not depend on what the
  // client calls itself.
  std::string s = "S: 220 fake.example ESMTP\nR: EHLO \\S+\n";
  std::vector<std::string> words;
  std::size_t start = 0;
  // Splits at the bars, so "SIZE 1000|AUTH PLAIN" gives two keywords. An empty argument never
  // enters the loop and leaves the list empty.
  while (start < keywords.size()) {
    std::size_t end = keywords.find('|', start);
    // The last keyword has no bar after it; taking the end of the string puts start past it and
    // ends the loop.
    if (end == std::string::npos) end = keywords.size();
    words.push_back(keywords.substr(start, end - start));
    start = end + 1;
  }
  // Without keywords the reply is a single line, which needs the space form at once.
  if (words.empty()) return s + "S: 250 fake.example\n";
  s += "S: 250-fake.example\n";
  // SMTP marks a continued reply with a hyphen after the code and its last line with a space.
  // "AUTH LOGIN|AUTH=PLAIN" thus gives "250-AUTH LOGIN" and then "250 AUTH=PLAIN".
  for (std::size_t i = 0; i < words.size(); ++i) s += (i + 1 < words.size() ? "S: 250-" : "S: 250 ") + words[i] + "\n";
  return s;
}

// Greeting, EHLO, STARTTLS and EHLO again over TLS, then `after_tls` keywords.
std::string starttls_hello(const std::string& after_tls) {
  std::string s = hello("STARTTLS|AUTH PLAIN") + "C: STARTTLS\nS: 220 2.0.0 go ahead\nT\n";
  // The server does not greet again after the handshake, so the greeting is cut off by its length.
  // The literal must stay identical to the first line that hello() writes, or the cut lands in the
  // wrong place.
  return s + hello(after_tls).substr(std::string("S: 220 fake.example ESMTP\n").size());
}

const std::string kPlainLogin = "C: AUTH PLAIN " + kPlain + "\nS: 235 2.7.0 ok\n";
const std::string kNoopQuit = "C: NOOP\nS: 250 ok\nC: QUIT\nS: 221 bye\n";

// The port comes from the running fake server. With secure set TLS starts at once; without it the
// client has to ask for STARTTLS.
Account account(std::uint16_t port, bool secure) {
  Account a;
  a.user = "alice@example.test";
  a.pass = "secret1";
  a.imap = {"localhost", 993, true};
  a.smtp = {"localhost", port, secure};
  return a;
}

SmtpLimits short_limits() {
  SmtpLimits l;
  // Well below the 2000 the silent scripts wait, so the client's own time limit ends the step
  // before the server closes.
  l.step = 400ms;
  return l;
}

// The defaults describe a successful login by password over STARTTLS, so a row names only what
// departs from that.
struct TestCase {
  const char* name;
  std::string script;
  bool implicit = false;
  bool oauth = false;
  std::string message;  // empty: success
  bool short_steps = false;
};

// Each row plays one scripted dialogue and checks both sides: the result the client returns, and
// that it sent what the script expects.
TEST(SmtpConnectionTest, Table) {
  // Failures before the login succeeds end the script at once, so the client must not send a
  // further command. A refused NOOP is still followed by QUIT, and a refused QUIT fails the
  // connection test. The XOAUTH2 token uses \001 as separator; an octal escape takes at most three
  // digits, so the "a" of "auth" stays out of it. A server that answers the token with a 334 gets
  // an empty line back, and only then sends the real refusal.
  const std::vector<TestCase> cases = {
      {"STARTTLS, PLAIN, NOOP, QUIT", starttls_hello("AUTH PLAIN LOGIN") + kPlainLogin + kNoopQuit + "E\n"},
      {"implicit TLS", hello("AUTH LOGIN PLAIN") + kPlainLogin + kNoopQuit + "E\n", true},
      {"multi-line greeting", "S: 220-fake.example ESMTP\nS: 220 second line\n" +
                                  hello("AUTH PLAIN").substr(std::string("S: 220 fake.example ESMTP\n").size()) +
                                  kPlainLogin + kNoopQuit + "E\n",
       true},
      {"PLAIN preferred over LOGIN whatever the server's order",
       hello("AUTH LOGIN|AUTH=PLAIN") + kPlainLogin + kNoopQuit + "E\n", true},
      {"LOGIN when PLAIN is not offered; prompts not looked at",
       hello("AUTH LOGIN CRAM-MD5") + "C: AUTH LOGIN\nS: 334 VXNlciBOYW1lAA==\nC: " +
           qdx::base64_encode("alice@example.test") + "\nS: 334 whatever\nC: " + qdx::base64_encode("secret1") +
           "\nS: 235 ok\n" + kNoopQuit + "E\n",
       true},
      {"plaintext after STARTTLS's 220 is dropped",
       hello("STARTTLS|AUTH PLAIN") +
           "C: STARTTLS\nS: 220 go ahead\nI: 250 injected\\r\\n\nT\nR: EHLO \\S+\nS: 250-fake\nS: 250 AUTH PLAIN\n" +
           kPlainLogin + kNoopQuit + "E\n"},
      {"no STARTTLS offered: nothing in the clear", hello("AUTH PLAIN LOGIN") + "E\n", false, false, kRefused},
      {"STARTTLS refused", hello("STARTTLS") + "C: STARTTLS\nS: 454 4.7.0 TLS not available\nE\n", false, false,
       kLater},
      {"wrong password", hello("AUTH PLAIN") + "C: AUTH PLAIN " + kPlain +
                             "\nS: 535 5.7.8 Authentication credentials invalid\nE\n",
       true, false, kAuth},
      {"no AUTH at all", hello("SIZE 1000") + "E\n", true, false, kAuth},
      {"no common mechanism", hello("AUTH CRAM-MD5 GSSAPI") + "E\n", true, false, kAuth},
      {"OAuth uses XOAUTH2 though PLAIN is offered",
       hello("AUTH PLAIN XOAUTH2") + "C: AUTH XOAUTH2 " +
           qdx::base64_encode("user=alice@example.test\001auth=Bearer secret1\001\001") + "\nS: 235 ok\n" +
           kNoopQuit + "E\n",
       true, true},
      {"OAuth token refused: challenge, empty line, 535",
       hello("AUTH XOAUTH2") + "C: AUTH XOAUTH2 " +
           qdx::base64_encode("user=alice@example.test\001auth=Bearer secret1\001\001") +
           "\nS: 334 eyJzdGF0dXMiOiI0MDEifQ==\nC: \nS: 535 5.7.8 Username and Password not accepted\nE\n",
       true, true, kAuth},
      {"OAuth without XOAUTH2 on the server", hello("AUTH PLAIN LOGIN") + "E\n", true, true, kAuth},
      {"NOOP refused, QUIT accepted", hello("AUTH PLAIN") + kPlainLogin +
                                          "C: NOOP\nS: 502 5.5.1 not implemented\nC: QUIT\nS: 221 bye\nE\n",
       true, false, unreachable("ECONNRESET")},
      {"QUIT refused", hello("AUTH PLAIN") + kPlainLogin + "C: NOOP\nS: 250 ok\nC: QUIT\nS: 554 no\nE\n", true,
       false, kRefused},
      {"connection closed at QUIT", hello("AUTH PLAIN") + kPlainLogin + "C: NOOP\nS: 250 ok\nC: QUIT\nX\n", true,
       false, unreachable("ECONNRESET")},
      {"greeting 554", "S: 554 5.7.1 no service for you\nE\n", true, false, kRefused},
      {"greeting 421", "S: 421 4.3.2 busy\nE\n", true, false, kLater},
      {"unreadable greeting", "S: hello there\nE\n", true, false, unreachable("ECONNRESET")},
      // A positive reply in the wrong place is no refusal: read as a reply
      // that makes no sense, like an unreadable one.
      {"greeting 250", "S: 250 fake.example\nE\n", true, false, unreachable("ECONNRESET")},
      {"AUTH LOGIN answered 235 before the name", hello("AUTH LOGIN") + "C: AUTH LOGIN\nS: 235 ok\nE\n", true,
       false, unreachable("ECONNRESET")},
      {"PLAIN challenge, its cancel answered 235",
       hello("AUTH PLAIN") + "C: AUTH PLAIN " + kPlain + "\nS: 334 \nC: *\nS: 235 ok\nE\n", true, false,
       unreachable("ECONNRESET")},
      {"QUIT answered 354", hello("AUTH PLAIN") + kPlainLogin + "C: NOOP\nS: 250 ok\nC: QUIT\nS: 354 go\nE\n", true,
       false, unreachable("ECONNRESET")},
      {"closed in the middle of the EHLO reply",
       "S: 220 fake\nR: EHLO \\S+\nS: 250-fake\nS: 250-SIZE 100\nX\n", true, false, unreachable("ECONNRESET")},
      {"silent server", "W: 2000\nX\n", true, false, unreachable("ETIMEDOUT"), true},
      {"silent after EHLO", "S: 220 fake\nR: EHLO \\S+\nW: 2000\nX\n", true, false, unreachable("ETIMEDOUT"), true},
      {"reply line over the cap", "S: 220 " + std::string(9000, 'a') + "\nE\n", true, false,
       unreachable("ECONNRESET")},
  };
  for (const TestCase& c : cases) {
    FakeServer server(c.script, qdx::test::ca_tls(c.implicit));
    // The port is known only once the server exists, so the account is built after it.
    Account a = account(server.port(), c.implicit);
    // The scripts of the OAuth rows expect the account's password as the bearer token; the string
    // set here appears in none of them.
    if (c.oauth) a.oauth = "ravok";
    SmtpLimits limits = c.short_steps ? short_limits() : SmtpLimits::standard();
    // The lambda captures the account and limits by reference; both live in the loop body,
    // outlasting the call that returns the outcome.
    auto r = qdx::test::run_task<Outcome>([&]() { return test_smtp_connection(a, limits); });
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message) << "\n" << server.report();
    } else {
      EXPECT_FALSE(r.ok()) << c.name;
      // The error is read only after a failed outcome, since a successful one holds none.
      if (!r.ok()) {
        EXPECT_EQ(r.error().message, c.message) << c.name << "\n" << server.report();
      }
    }
    // Waits for the script to finish before its failures are read, as the server may still be
    // working when the client already has its result.
    EXPECT_TRUE(server.wait(10s)) << c.name;
    // A client can return the right outcome after sending the wrong commands; this catches that.
    EXPECT_TRUE(server.failures().empty()) << c.name << "\n" << server.report();
  }
}

// The one case without the test CA's certificate: the handshake must fail before any SMTP line is
// exchanged, which is why the script has no dialogue.
TEST(SmtpConnectionTest, UntrustedCertificateIsTheTlsError) {
  FakeServerOptions o;  // a self-signed certificate that no root vouches for
  o.tls.implicit = true;
  FakeServer server("E\n", o);
  Account a = account(server.port(), true);
  auto r = qdx::test::run_task<Outcome>([&]() { return test_smtp_connection(a); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kTls);
  // A certificate problem is reported as a bad gateway, with a kind of its own apart from
  // connection errors.
  EXPECT_EQ(r.error().status, 502);
  EXPECT_EQ(r.error().kind, MailErrorKind::tls);
}

// Gets a port number from the system, closes the socket without ever listening on it, and then
// connects to that port.
TEST(SmtpConnectionTest, RefusedPort) {
  // A port that was free a moment ago: nobody listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port field is still zero from the initialiser, so the kernel picks a free port;
  // getsockname then writes the choice back into the same structure.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The structure holds the port in network byte order, while account() takes a plain number.
  std::uint16_t port = ntohs(sa.sin_port);
  ::close(fd);
  Account a = account(port, true);
  auto r = qdx::test::run_task<Outcome>([&]() { return test_smtp_connection(a); });
  ASSERT_FALSE(r.ok());
  // The refusal must keep its own code and not fall into the general ECONNRESET of other
  // connection failures.
  EXPECT_EQ(r.error().message, unreachable("ECONNREFUSED"));
  EXPECT_EQ(r.error().kind, MailErrorKind::connect);
}

// One mail transaction. The greeting, EHLO and login are the same for each row and are put in
// front of the script by the loop.
struct SendCase {
  const char* name;
  std::string script;  // after the opening
  Envelope envelope;
  std::string message;
  std::string error;  // empty: sent
};

// Shows where a message counts as sent: the 250 after the final dot. A failure before it is an
// error, while one at QUIT afterwards is ignored, since reporting it would invite sending the mail
// twice.
TEST(SmtpSend, Table) {
  const Envelope env{"alice@example.test", {"bob@example.test", "carol@example.test"}};
  // Offers SIZE, 8BITMIME and SMTPUTF8, so whether a parameter appears in MAIL FROM depends on the
  // message and the addresses alone.
  const std::string opening = hello("SIZE 1000000|8BITMIME|SMTPUTF8|AUTH PLAIN") + kPlainLogin;
  // SIZE counts the message as passed in, before dots are doubled and line ends completed: the
  // first one has 12 + 2 + 8 + 3 = 25 bytes. BODY=8BITMIME and SMTPUTF8 appear only in the row
  // with non-ASCII text and a non-ASCII sender. One refused recipient stops the whole transaction,
  // even if an earlier one was accepted. An address with a line break is caught before MAIL FROM,
  // so nothing follows the login.
  const std::vector<SendCase> cases = {
      {"envelope in order, dots stuffed, lone LF made CRLF",
       "C: MAIL FROM:<alice@example.test> SIZE=25\nS: 250 ok\nC: RCPT TO:<bob@example.test>\nS: 250 ok\n"
       "C: RCPT TO:<carol@example.test>\nS: 251 forwarded\nC: DATA\nS: 354 go\nC: Subject: x\nC: \nC: ..hidden\n"
       "C: a\nC: .\nS: 250 queued\nC: QUIT\nS: 221 bye\nE\n",
       env, "Subject: x\r\n\r\n.hidden\na\r\n"},
      {"8-bit body and UTF-8 address",
       "C: MAIL FROM:<jürgen@example.test> SIZE=17 BODY=8BITMIME SMTPUTF8\nS: 250 ok\n"
       "C: RCPT TO:<bob@example.test>\nS: 250 ok\nC: DATA\nS: 354 go\nC: Subject: ä\nC: \nC: ü\nC: .\n"
       "S: 250 queued\nC: QUIT\nS: 221 bye\nE\n",
       Envelope{"jürgen@example.test", {"bob@example.test"}}, "Subject: \xc3\xa4\r\n\r\n\xc3\xbc"},
      {"recipient refused: no DATA",
       "C: MAIL FROM:<alice@example.test> SIZE=5\nS: 250 ok\nC: RCPT TO:<bob@example.test>\n"
       "S: 550 5.1.1 No such user\nE\n",
       env, "x\r\n\r\n", kRefused},
      {"recipient deferred",
       "C: MAIL FROM:<alice@example.test> SIZE=5\nS: 250 ok\nC: RCPT TO:<bob@example.test>\nS: 250 ok\n"
       "C: RCPT TO:<carol@example.test>\nS: 451 4.3.0 later\nE\n",
       env, "x\r\n\r\n", kLater},
      {"sender refused with 530", "C: MAIL FROM:<alice@example.test> SIZE=5\nS: 530 5.7.0 Authentication required\nE\n",
       env, "x\r\n\r\n", kAuth},
      {"data refused after the dot",
       "C: MAIL FROM:<alice@example.test> SIZE=3\nS: 250 ok\nC: RCPT TO:<bob@example.test>\nS: 250 ok\n"
       "C: DATA\nS: 354 go\nC: x\nC: .\nS: 554 5.7.1 spam\nE\n",
       Envelope{"alice@example.test", {"bob@example.test"}}, "x\r\n", kRefused},
      {"closed before the data was accepted: not sent",
       "C: MAIL FROM:<alice@example.test> SIZE=3\nS: 250 ok\nC: RCPT TO:<bob@example.test>\nS: 250 ok\n"
       "C: DATA\nS: 354 go\nC: x\nC: .\nX\n",
       Envelope{"alice@example.test", {"bob@example.test"}}, "x\r\n", unreachable("ECONNRESET")},
      {"QUIT failing after acceptance still sent",
       "C: MAIL FROM:<alice@example.test> SIZE=3\nS: 250 ok\nC: RCPT TO:<bob@example.test>\nS: 250 ok\n"
       "C: DATA\nS: 354 go\nC: x\nC: .\nS: 250 queued\nC: QUIT\nX\n",
       Envelope{"alice@example.test", {"bob@example.test"}}, "x\r\n"},
      {"250 to DATA", "C: MAIL FROM:<alice@example.test> SIZE=3\nS: 250 ok\nC: RCPT TO:<bob@example.test>\n"
       "S: 250 ok\nC: DATA\nS: 250 ok\nE\n",
       Envelope{"alice@example.test", {"bob@example.test"}}, "x\r\n", unreachable("ECONNRESET")},
      {"354 after the final dot", "C: MAIL FROM:<alice@example.test> SIZE=3\nS: 250 ok\nC: RCPT TO:<bob@example.test>\n"
       "S: 250 ok\nC: DATA\nS: 354 go\nC: x\nC: .\nS: 354 go on\nE\n",
       Envelope{"alice@example.test", {"bob@example.test"}}, "x\r\n", unreachable("ECONNRESET")},
      {"354 to MAIL FROM", "C: MAIL FROM:<alice@example.test> SIZE=3\nS: 354 go\nE\n",
       Envelope{"alice@example.test", {"bob@example.test"}}, "x\r\n", unreachable("ECONNRESET")},
      {"DATA deferred: still the refusal", "C: MAIL FROM:<alice@example.test> SIZE=3\nS: 250 ok\n"
       "C: RCPT TO:<bob@example.test>\nS: 250 ok\nC: DATA\nS: 451 4.3.0 later\nE\n",
       Envelope{"alice@example.test", {"bob@example.test"}}, "x\r\n", kLater},
      {"quoted local part with brackets and a path over 256 octets sent as given",
       "C: MAIL FROM:<\"a>b\"@example.test> SIZE=3\nS: 250 ok\nC: RCPT TO:<" + std::string(64, 'l') + "@" +
           std::string(253, 'd') + ">\nS: 250 ok\nC: DATA\nS: 354 go\nC: x\nC: .\nS: 250 queued\nC: QUIT\n"
           "S: 221 bye\nE\n",
       Envelope{"\"a>b\"@example.test", {std::string(64, 'l') + "@" + std::string(253, 'd')}}, "x\r\n"},
      {"CRLF in a recipient sends no command", "E\n",
       Envelope{"alice@example.test", {"bob@example.test>\r\nRCPT TO:<evil@example.test"}}, "x\r\n", kRefused},
      {"LF in the sender sends no command", "E\n", Envelope{"alice@example.test\nDATA", {"bob@example.test"}},
       "x\r\n", kRefused},
  };
  for (const SendCase& c : cases) {
    FakeServer server(opening + c.script, qdx::test::ca_tls(true));
    // The transport is built from the account first and can fail by itself; the fatal check
    // protects the dereference in the send call.
    auto config = build_smtp_transport(account(server.port(), true));
    ASSERT_TRUE(config);
    // No limits are passed, so these rows run with the defaults.
    auto r = qdx::test::run_task<Outcome>([&]() { return send_message(*config, c.envelope, c.message); });
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message) << "\n" << server.report();
    } else {
      EXPECT_FALSE(r.ok()) << c.name;
      if (!r.ok()) {
        EXPECT_EQ(r.error().message, c.error) << c.name << "\n" << server.report();
      }
    }
    EXPECT_TRUE(server.wait(10s)) << c.name;
    // Also proves the negative cases: a command sent after a refusal, or for a rejected address,
    // would not match the script.
    EXPECT_TRUE(server.failures().empty()) << c.name << "\n" << server.report();
  }
}

}  // namespace
