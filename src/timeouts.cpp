/*
 * Keeps one process-wide set of time limits behind a mutex, handed out as a copy and replaced as a
 * whole, so that a reader never sees a half-written set.
 */
#include "timeouts.h"

#include <cstdlib>
#include <mutex>

namespace qdx {
namespace {
std::mutex mu;
Timeouts current;

// Fractions are cut off, with 1 ms as the floor: 20 ms at 0.01 gives 0.2, then 0, then 1.
milliseconds scale(milliseconds d, double f) {
  auto v = static_cast<long long>(static_cast<double>(d.count()) * f);
  return milliseconds(v < 1 ? 1 : v);
}
}  // namespace

// A new duration has to be added here too, or it stays unscaled.
Timeouts Timeouts::scaled(double f) const {
  Timeouts t = *this;
  t.previous_instance_poll = scale(previous_instance_poll, f);
  t.previous_instance_max = scale(previous_instance_max, f);
  t.color_probe_max = scale(color_probe_max, f);
  t.color_probe_poll = scale(color_probe_poll, f);
  t.second_start_call = scale(second_start_call, f);
  for (milliseconds* d : {&t.permit_wait, &t.pool_fresh, &t.pool_max_idle, &t.noop_probe, &t.open_step, &t.route,
                          &t.command, &t.logout, &t.idle_examine, &t.idle_start, &t.idle_wait, &t.idle_done,
                          &t.idle_stop_done, &t.idle_pause, &t.idle_renew})
    *d = scale(*d, f);
  t.backoff_scale = backoff_scale * f;
  return t;
}

Timeouts timeouts() {
  std::lock_guard lock(mu);
  return current;
}

void set_timeouts(const Timeouts& t) {
  std::lock_guard lock(mu);
  current = t;
}

void load_timeouts_from_env() {
  const char* s = std::getenv("QDX_TIME_SCALE");
  if (!s || !*s) return;
  char* end = nullptr;
  double f = std::strtod(s, &end);
  // Refuses text without a number, trailing characters as in "0.5x", zero, negatives and NaN.
  if (end == s || *end || !(f > 0)) return;
  // Starts from the defaults, so repeated calls don't compound.
  set_timeouts(Timeouts{}.scaled(f));
}

}  // namespace qdx
