// Time limits of the colour-scheme probe.
#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace qdx::desktop::appearance {

struct ColourProbeLimits {
  std::chrono::milliseconds max{1500};
  // How often the tool is looked at once its output is closed.
  std::chrono::milliseconds poll{20};

  static ColourProbeLimits standard(double factor = time_scale()) {
    ColourProbeLimits l;
    l.max = scale_duration(l.max, factor);
    l.poll = scale_duration(l.poll, factor);
    return l;
  }
};

}  // namespace qdx::desktop::appearance
