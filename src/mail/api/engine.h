// The mail engine of the program: the per-account sessions and the IDLE
// watchers, with the limits they run under. One lives in the shell's
// managed state; tests make their own.
#pragma once

#include "mail/idle/watcher.h"
#include "mail/pop3/limits.h"
#include "mail/session/session.h"
#include "mail/smtp/limits.h"

namespace qdx::mail {

struct Engine {
  explicit Engine(SessionLimits session_limits = SessionLimits::standard(),
                  IdleLimits idle_limits = IdleLimits::standard())
      : sessions(session_limits), watchers(idle_limits, session_limits) {}

  Sessions sessions;
  Watchers watchers;
  // Each POP3 call opens its own session under these.
  pop3::Pop3Limits pop3_limits = pop3::Pop3Limits::standard();
  // Each SMTP call opens its own connection under these.
  smtp::SmtpLimits smtp_limits = smtp::SmtpLimits::standard();
};

}  // namespace qdx::mail
