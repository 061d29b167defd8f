// Time limits of the shell.
#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace shell {

struct Limits {
  // A second start handing its request to the running instance.
  std::chrono::milliseconds second_start_call{5000};

  static Limits standard(double factor = qdx::time_scale()) {
    Limits l;
    l.second_start_call = qdx::scale_duration(l.second_start_call, factor);
    return l;
  }
};

}  // namespace shell
