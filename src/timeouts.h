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

  Timeouts scaled(double factor) const;
};

Timeouts timeouts();
void set_timeouts(const Timeouts& t);
// Applies QDX_TIME_SCALE when it is set to a positive number.
void load_timeouts_from_env();

}  // namespace qdx
