// Time limits of a screenshot capture.
#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace qdx::desktop::snip {

struct SnipLimits {
  // The user may take long to pick an area, but not for ever.
  std::chrono::milliseconds max{180000};
  // How often a running capture looks for its end, a cancel and the limit.
  std::chrono::milliseconds step{100};

  static SnipLimits standard(double factor = time_scale()) {
    SnipLimits l;
    l.max = scale_duration(l.max, factor);
    l.step = scale_duration(l.step, factor);
    return l;
  }
};

}  // namespace qdx::desktop::snip
