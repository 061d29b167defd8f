// Time limits of the desktop helpers.
#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace qdx {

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

// xdg-mime, update-desktop-database and the like: a desktop tool that
// hangs must not hold a command (or the GUI thread) for good.
struct DesktopToolLimits {
  std::chrono::milliseconds child{10000};

  static DesktopToolLimits standard(double factor = time_scale()) {
    DesktopToolLimits l;
    l.child = scale_duration(l.child, factor);
    return l;
  }
};

}  // namespace qdx
