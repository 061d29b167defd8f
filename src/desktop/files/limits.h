// Time limits of the desktop tools that several features start.
#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace qdx::desktop::files {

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

}  // namespace qdx::desktop::files
