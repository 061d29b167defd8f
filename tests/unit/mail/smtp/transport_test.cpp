/*
 * Checks how an account's SMTP settings become a transport: port and TLS mode, sign-in mechanisms
 * and secret, timeout, the error for an unusable host, and separately the name used in the
 * greeting. The transport tests take an account from account(), adjust it where needed and compare
 * the fields of the result or of its error. They share no state and can run in any order.
 */
#include "mail/smtp/transport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace qdx::mail::smtp;
using qdx::mail::Account;
using qdx::mail::MailErrorKind;

// IMAP gets its own host and port, so a transport built from the wrong server entry would fail the
// host check.
Account account(std::string host, std::uint16_t port, bool secure) {
  Account a;
  a.user = "alice@example.test";
  a.pass = "secret1";
  a.imap = {"imap.example.test", 993, true};
  a.smtp = {std::move(host), port, secure};
  return a;
}

TEST(SmtpTransport, PortAndTlsModeAsConfigured) {
  struct Case {
    const char* name;
    bool secure;
    std::uint16_t port;
    TlsMode mode;
  };
  // Both flags are crossed with both ports: a builder that guessed the mode from the port would
  // fail the second and the fourth row.
  const std::vector<Case> cases = {
      {"secure on 465", true, 465, TlsMode::implicit},
      {"secure on 587 stays implicit", true, 587, TlsMode::implicit},
      {"STARTTLS on 587", false, 587, TlsMode::starttls},
      {"STARTTLS on 465 stays STARTTLS", false, 465, TlsMode::starttls},
  };
  for (const Case& c : cases) {
    auto t = build_smtp_transport(account("smtp.example.test", c.port, c.secure));
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->port, c.port) << c.name;
    EXPECT_EQ(t->tls, c.mode) << c.name;
    EXPECT_EQ(t->host, "smtp.example.test") << c.name;
    EXPECT_EQ(t->user, "alice@example.test") << c.name;
    EXPECT_EQ(t->secret, "secret1") << c.name;
    EXPECT_EQ(t->mechanisms, (std::vector<Mechanism>{Mechanism::plain, Mechanism::login})) << c.name;
  }
}

TEST(SmtpTransport, OauthAccountOffersOnlyXoauth2) {
  Account a = account("smtp.example.test", 587, false);
  a.oauth = "ravok";
  // The token travels in the pass field; setting oauth changes the mechanism list, not the place
  // the secret is read from.
  a.pass = "token";
  auto t = build_smtp_transport(a);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mechanisms, std::vector<Mechanism>{Mechanism::xoauth2});
  EXPECT_EQ(t->secret, "token");
}

TEST(SmtpTransport, TimeoutFromLimits) {
  EXPECT_EQ(build_smtp_transport(account("smtp.example.test", 587, false))->timeout, std::chrono::seconds(60));
  SmtpLimits l;
  l.step = std::chrono::milliseconds(250);
  EXPECT_EQ(build_smtp_transport(account("smtp.example.test", 587, false), l)->timeout,
            std::chrono::milliseconds(250));
  EXPECT_EQ(smtp_transport_defaults("h.example").timeout, std::chrono::seconds(60));
}

TEST(SmtpTransport, HostThatIsNoServerNameIsTheTlsError) {
  for (const char* host : {"a..example.test", "", "exa mple.test", "-bad.example.test"}) {
    auto t = build_smtp_transport(account(host, 587, false));
    ASSERT_FALSE(t) << host;
    EXPECT_EQ(t.error().status, 502) << host;
    EXPECT_EQ(t.error().kind, MailErrorKind::tls) << host;
    EXPECT_EQ(t.error().message, "Fehler beim Mailserver (TLS-Zertifikat des Postausgangsservers ungültig)");
  }
  // Address literals are accepted as well, IPv6 without brackets.
  EXPECT_TRUE(build_smtp_transport(account("127.0.0.1", 465, true)));
  EXPECT_TRUE(build_smtp_transport(account("::1", 465, true)));
}

TEST(SmtpTransport, HelloName) {
  struct Case {
    const char* name;
    std::string host_name;
    bool readable;
    std::string hello;
  };
  // The address literal replaces names unfit for the greeting: \xfc is no valid UTF-8 byte, and a
  // blank or CRLF would end the argument early.
  const std::vector<Case> cases = {
      {"plain host name", "werkbank", true, "werkbank"},
      {"dotted", "werkbank.lan", true, "werkbank.lan"},
      {"UTF-8 kept", "büro", true, "büro"},
      {"unreadable", "", false, "[127.0.0.1]"},
      {"empty", "", true, "[127.0.0.1]"},
      {"not UTF-8", "b\xfcro", true, "[127.0.0.1]"},
      {"CRLF would split the command", "a\r\nMAIL FROM:<x>", true, "[127.0.0.1]"},
      {"blank", "a b", true, "[127.0.0.1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(hello_name_from(c.host_name, c.readable), c.hello) << c.name;
  EXPECT_FALSE(hello_name().empty());
}

}  // namespace
