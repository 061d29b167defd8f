// Time limits of the Exchange relay.
#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace qdx::trust::ews {

struct EwsLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds handshake{15000};
  // Sending the request and reading the whole response.
  std::chrono::milliseconds exchange{90000};

  static EwsLimits standard(double factor = time_scale()) {
    EwsLimits l;
    l.connect = scale_duration(l.connect, factor);
    l.handshake = scale_duration(l.handshake, factor);
    l.exchange = scale_duration(l.exchange, factor);
    return l;
  }
};

}  // namespace qdx::trust::ews
