// Every time limit of the program in one place, so that tests can run the
// long waits in milliseconds. QDX_TIME_SCALE (a factor, e.g. 0.01) scales
// them all; tests may also set single values.
#pragma once

#include <chrono>

namespace qdx {

using std::chrono::milliseconds;

struct Timeouts {
  // Start-up: waiting for an older instance to end.
  milliseconds previous_instance_poll{150};
  // The first check at or after this ends the wait ("more than 4 whole
  // seconds" passed), about 5.15 s in all.
  milliseconds previous_instance_max{5000};
  // Colour-scheme probe.
  milliseconds color_probe_max{1500};
  milliseconds color_probe_poll{20};
  // Second start: hand-over to the running instance.
  milliseconds second_start_call{5000};

  // Mail sessions.
  milliseconds permit_wait{120000};     // one of the account's two sessions
  milliseconds pool_fresh{60000};       // reused without a probe up to this idle time
  milliseconds pool_max_idle{600000};   // closed unprobed beyond this
  milliseconds noop_probe{10000};
  milliseconds open_step{15000};        // TCP, greeting, STARTTLS, TLS, login, CAPABILITY
  milliseconds route{240000};
  milliseconds command{120000};         // each IMAP command of a route
  milliseconds logout{3000};
  double backoff_scale = 1.0;           // factor on every back-off delay
  // IDLE watcher.
  milliseconds idle_examine{120000};
  milliseconds idle_start{120000};
  milliseconds idle_wait{1500000};
  milliseconds idle_done{30000};
  milliseconds idle_stop_done{5000};
  milliseconds idle_pause{500};
  milliseconds idle_renew{1740000};     // IDLE re-issued at most 29 minutes after it began

  Timeouts scaled(double factor) const;
};

Timeouts timeouts();
void set_timeouts(const Timeouts& t);
// Applies QDX_TIME_SCALE when it is set to a positive number.
void load_timeouts_from_env();

}  // namespace qdx
