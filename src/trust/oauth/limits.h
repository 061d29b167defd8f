// Time limits of the sign-in flows.
#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace qdx::trust::oauth {

struct LoopbackLimits {
  // From the start of serving; looked at between accepts and after each visitor.
  std::chrono::milliseconds overall{300'000};
  // Sleep between tries of the non-blocking accept.
  std::chrono::milliseconds poll{200};
  // For one visitor's request line (and never past the overall limit).
  std::chrono::milliseconds receive{5'000};

  static LoopbackLimits standard(double factor = time_scale()) {
    LoopbackLimits l;
    l.overall = scale_duration(l.overall, factor);
    l.poll = scale_duration(l.poll, factor);
    l.receive = scale_duration(l.receive, factor);
    return l;
  }
};

struct SignInWindowLimits {
  std::chrono::milliseconds overall{600'000};

  static SignInWindowLimits standard(double factor = time_scale()) {
    SignInWindowLimits l;
    l.overall = scale_duration(l.overall, factor);
    return l;
  }
};

}  // namespace qdx::trust::oauth
