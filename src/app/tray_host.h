#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace qdx {

struct TrayHostLimits {
  // The check runs on the GUI thread (close of "main", the tray command):
  // a watcher that does not answer must not freeze the windows for the
  // bus's default of 25 s.
  std::chrono::milliseconds answer{500};
  static TrayHostLimits standard(double factor = time_scale()) {
    TrayHostLimits l;
    l.answer = scale_duration(l.answer, factor);
    return l;
  }
};

// Whether a StatusNotifier host is registered on the session bus; false
// when the bus, the watcher or the property cannot be reached in time.
// Blocking, at most about limits.answer for the call.
bool tray_host_registered(const TrayHostLimits& limits = TrayHostLimits::standard());

}  // namespace qdx
