// Failures of our SMTP client, and the MailError the user sees for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mail/model/error.h"
#include "mail/smtp/reply.h"
#include "net/transport_error.h"

namespace qdx::mail::smtp {

enum class SmtpErrorKind {
  transient,   // a 4xx reply
  permanent,   // a 5xx reply
  response,    // a reply we cannot read
  client,      // refused by the client itself (no mechanism, no STARTTLS, bad address)
  connection,  // connecting (resolving, TCP)
  network,     // reading or writing an open connection
  tls,
  shutdown,    // the connection is gone and was not asked for again
};

struct SmtpError {
  SmtpErrorKind kind = SmtpErrorKind::network;
  std::optional<int> code;  // for the two reply kinds
  // The kind's description, then ": " and the cause's text (for replies the
  // server's reply text): "permanent error (550): 5.1.1 no such user".
  std::string text;
  // The first operating-system I/O error in the chain of causes, if any.
  std::optional<net::IoCategory> io;
};

// "transient error (451)", "permanent error (550)", "response error",
// "internal client error", "Connection error", "network error", "tls
// error", "transport has been shut down".
std::string_view kind_description(SmtpErrorKind kind);

SmtpError reply_error(const Reply& reply);
// A reply other than the one the step waits for: a 4xx or 5xx is its
// reply error; a positive one in the wrong place (250 to DATA, 354 after
// the final dot) makes no sense of the exchange and is a response error.
SmtpError wrong_reply(const Reply& reply);
SmtpError make_error(SmtpErrorKind kind, std::string_view cause, std::optional<net::IoCategory> io = std::nullopt);
// A transport failure on an open connection (kind network) or while
// connecting (kind connection); TLS-layer failures become kind tls.
SmtpError transport_failure(SmtpErrorKind kind, const net::TransportError& e);
// A step that ran out of time: the I/O error is "timed out".
SmtpError timed_out(SmtpErrorKind kind, std::string_view what);

// The German message for every failure of the client; never fails.
MailError classify_smtp_error(const SmtpError& error);

}  // namespace qdx::mail::smtp
