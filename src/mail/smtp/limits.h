// Time limits of the SMTP client.
#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace qdx::mail::smtp {

struct SmtpLimits {
  using ms = std::chrono::milliseconds;
  // The client's network timeout: each connect, handshake, reply and write
  // (one piece of DATA at a time, so a large message is not cut off).
  ms step{60000};

  static SmtpLimits standard(double factor = time_scale()) {
    SmtpLimits l;
    l.step = scale_duration(l.step, factor);
    return l;
  }
};

}  // namespace qdx::mail::smtp
