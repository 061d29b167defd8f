// Time limits of the mail sessions.
#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace qdx::mail {

struct SessionLimits {
  using ms = std::chrono::milliseconds;
  ms permit_wait{120000};    // one of the account's two sessions
  ms pool_fresh{60000};      // reused without a probe up to this idle time
  ms pool_max_idle{600000};  // closed unprobed beyond this
  ms noop_probe{10000};
  ms open_step{15000};  // TCP, greeting, STARTTLS, TLS, login, CAPABILITY
  ms route{240000};
  ms command{120000};  // each IMAP command of a route
  ms logout{3000};
  double backoff_scale = 1.0;  // factor on every back-off delay

  static SessionLimits standard(double factor = time_scale()) {
    SessionLimits l;
    for (ms* d : {&l.permit_wait, &l.pool_fresh, &l.pool_max_idle, &l.noop_probe, &l.open_step, &l.route, &l.command,
                  &l.logout})
      *d = scale_duration(*d, factor);
    l.backoff_scale = factor;
    return l;
  }
};

}  // namespace qdx::mail
