/*
 * Checks how a failed SMTP exchange becomes the error shown to the user, without a server or a
 * socket. Errors are made with the client's own constructors (from a reply, from a misplaced
 * reply, or from a kind and a text) and passed to classify_smtp_error(), whose message, status and
 * kind are compared with a table. Several rows fit more than one rule, so the table also fixes the
 * order in which the rules apply. A last test pins the wording of the error texts, which matters
 * because the classification searches them for words.
 */
#include "mail/smtp/error.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/mail/smtp/reply_texts.h"

namespace {

using namespace qdx::mail::smtp;
using qdx::mail::MailErrorKind;
using qdx::net::IoCategory;

using namespace qdx::test::smtp_texts;

// Makes the error of a one-line reply. The text is searched by the classification, so the wording
// in a row is part of its input.
SmtpError reply(int code, const char* text) { return reply_error(Reply{code, {text}}); }

// The error is built complete in the row, so a row can combine features, such as a 5xx code with a
// time-out, that are hard to provoke over a connection.
struct Case {
  const char* name;
  SmtpError error;
  std::string message;
  int status;
  MailErrorKind kind;
};

TEST(SmtpErrorMapping, Table) {
  // Where rules overlap, authentication wins over TLS, TLS over the network, and a time-out over a
  // 5xx code. A 5xx comes before the search for "refused", so "relay refused" stays a refusal,
  // whereas a 421 with the same word reads as ECONNREFUSED. A 4xx is a "try later" only if no hint
  // matched: 454 naming authentication gives 401. A misplaced 250 whose text says "Authentication"
  // must not count as a login failure, but a misplaced 451 or 550 is still treated as the refusal
  // it is.
  const std::vector<Case> cases = {
      {"535 at AUTH", reply(535, "5.7.8 Authentication credentials invalid"), kAuth, 401, MailErrorKind::auth},
      {"535 with a plain text", reply(535, "no"), kAuth, 401, MailErrorKind::auth},
      {"534", reply(534, "5.7.9 Please log in with your web browser"), kAuth, 401, MailErrorKind::auth},
      {"530 at MAIL FROM", reply(530, "Must issue a STARTTLS command first"), kAuth, 401, MailErrorKind::auth},
      {"454 saying authentication", reply(454, "4.7.0 Temporary authentication failure"), kAuth, 401,
       MailErrorKind::auth},
      {"554 saying authentication", reply(554, "5.7.0 authentication required"), kAuth, 401, MailErrorKind::auth},
      {"no mechanism", make_error(SmtpErrorKind::client, "No compatible authentication mechanism was found"), kAuth,
       401, MailErrorKind::auth},
      {"TLS failure naming authentication beats TLS",
       make_error(SmtpErrorKind::tls, "bad record mac: authentication failed"), kAuth, 401, MailErrorKind::auth},
      {"TLS failure", make_error(SmtpErrorKind::tls, "handshake failure"), kTls, 502, MailErrorKind::tls},
      {"certificate in a network text", make_error(SmtpErrorKind::network, "Certificate verify failed"), kTls, 502,
       MailErrorKind::tls},
      {"timed out beats a 5xx", [] {
         // reply() sets no time-out, so the row adds it afterwards; the lambda is called on the
         // spot to do this inside the table.
         SmtpError e = reply(554, "x");
         e.io = IoCategory::timed_out;
         return e;
       }(), unreachable("ETIMEDOUT"), 502, MailErrorKind::connect},
      {"read timed out", timed_out(SmtpErrorKind::network, "waiting for the reply"), unreachable("ETIMEDOUT"), 502,
       MailErrorKind::connect},
      {"first I/O error is not a time-out", make_error(SmtpErrorKind::network, "reset", IoCategory::other),
       unreachable("ECONNRESET"), 502, MailErrorKind::connect},
      {"550 for a recipient", reply(550, "5.1.1 No such user here"), kRefused, 500, MailErrorKind::server},
      {"552 too big", reply(552, "5.3.4 Message too big"), kRefused, 500, MailErrorKind::server},
      {"no STARTTLS", make_error(SmtpErrorKind::client, "STARTTLS is not supported on this server"), kRefused, 500,
       MailErrorKind::server},
      {"5xx naming refused is still a refusal", reply(554, "relay refused"), kRefused, 500, MailErrorKind::server},
      {"connection refused", make_error(SmtpErrorKind::connection, "Connection refused",
                                        IoCategory::connection_refused),
       unreachable("ECONNREFUSED"), 502, MailErrorKind::connect},
      {"4xx naming refused", reply(421, "4.7.0 connection refused for now"), unreachable("ECONNREFUSED"), 502,
       MailErrorKind::connect},
      {"unresolvable host", make_error(SmtpErrorKind::connection, "could not resolve mx.invalid: Host not found"),
       unreachable("ENOTFOUND"), 502, MailErrorKind::connect},
      {"DNS in capitals", make_error(SmtpErrorKind::connection, "DNS failure"), unreachable("ENOTFOUND"), 502,
       MailErrorKind::connect},
      {"no such host", make_error(SmtpErrorKind::connection, "No such host is known"), unreachable("ENOTFOUND"), 502,
       MailErrorKind::connect},
      {"network error without hints", make_error(SmtpErrorKind::network, "connection closed by the server"),
       unreachable("ECONNRESET"), 502, MailErrorKind::connect},
      {"unreadable reply", make_error(SmtpErrorKind::response, "reply line without a reply code"),
       unreachable("ECONNRESET"), 502, MailErrorKind::connect},
      {"shut down", make_error(SmtpErrorKind::shutdown, ""), unreachable("ECONNRESET"), 502, MailErrorKind::connect},
      // The server's words of a misplaced positive reply are not searched.
      {"250 in the wrong place", wrong_reply(Reply{250, {"2.7.0 Authentication successful"}}),
       unreachable("ECONNRESET"), 502, MailErrorKind::connect},
      {"354 in the wrong place", wrong_reply(Reply{354, {"go ahead"}}), unreachable("ECONNRESET"), 502,
       MailErrorKind::connect},
      {"451 in the wrong place is the refusal", wrong_reply(Reply{451, {"4.3.0 later"}}), kLater, 500,
       MailErrorKind::server},
      {"550 in the wrong place is the refusal", wrong_reply(Reply{550, {"no"}}), kRefused, 500,
       MailErrorKind::server},
      {"451 for a recipient", reply(451, "4.3.0 Try again later"), kLater, 500, MailErrorKind::server},
      {"421 without hints", reply(421, "closing"), kLater, 500, MailErrorKind::server},
  };
  for (const Case& c : cases) {
    auto e = classify_smtp_error(c.error);
    // The error's own text is printed as well, since it often decides which rule matched.
    EXPECT_EQ(e.message, c.message) << c.name << " [" << c.error.text << "]";
    EXPECT_EQ(e.status, c.status) << c.name;
    EXPECT_EQ(e.kind, c.kind) << c.name;
    // Even the "try later" errors carry no waiting time of their own.
    EXPECT_FALSE(e.retry_after_ms) << c.name;
  }
}

// Each kind puts its own prefix before the detail, and replies add their code: 5xx is called
// permanent, 4xx transient. A change of wording here can also change which words the
// classification finds.
TEST(SmtpErrorMapping, Texts) {
  EXPECT_EQ(reply(550, "5.1.1 No such user").text, "permanent error (550): 5.1.1 No such user");
  EXPECT_EQ(reply(451, "later").text, "transient error (451): later");
  EXPECT_EQ(make_error(SmtpErrorKind::connection, "Connection refused").text, "Connection error: Connection refused");
  // With no detail the text ends after the description, without a colon.
  EXPECT_EQ(make_error(SmtpErrorKind::shutdown, "").text, "transport has been shut down");
  EXPECT_EQ(make_error(SmtpErrorKind::client, "x").text, "internal client error: x");
  // The code is also kept as a number, so it need not be read back out of the text.
  EXPECT_EQ(reply(535, "x").code, 535);
}

}  // namespace
