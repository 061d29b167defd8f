// Time limits of start-up.
#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace qdx {

struct StartupLimits {
  std::chrono::milliseconds previous_instance_poll{150};
  // The first check at or after this ends the wait ("more than 4 whole
  // seconds" passed), about 5.15 s in all.
  std::chrono::milliseconds previous_instance_max{5000};
  // Each bus call of the check whether the desktop portal serves files.
  std::chrono::milliseconds portal_check_call{1000};

  static StartupLimits standard(double factor = time_scale()) {
    StartupLimits l;
    l.previous_instance_poll = scale_duration(l.previous_instance_poll, factor);
    l.previous_instance_max = scale_duration(l.previous_instance_max, factor);
    l.portal_check_call = scale_duration(l.portal_check_call, factor);
    return l;
  }
};

}  // namespace qdx
