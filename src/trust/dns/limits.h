// Time limits of the DNS client.
#pragma once

#include <chrono>

#include "base/time_scale.h"

namespace qdx::trust::dns {

struct DnsLimits {
  std::chrono::milliseconds udp_receive{2000};
  std::chrono::milliseconds tcp_connect{3000};
  std::chrono::milliseconds tcp_receive{4000};
  // The whole TCP repetition, however its bytes trickle in: a connect and
  // one receive's worth.
  std::chrono::milliseconds tcp_whole{7000};

  static DnsLimits standard(double factor = time_scale()) {
    DnsLimits l;
    l.udp_receive = scale_duration(l.udp_receive, factor);
    l.tcp_connect = scale_duration(l.tcp_connect, factor);
    l.tcp_receive = scale_duration(l.tcp_receive, factor);
    l.tcp_whole = scale_duration(l.tcp_whole, factor);
    return l;
  }
};

}  // namespace qdx::trust::dns
