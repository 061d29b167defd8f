#pragma once

#include <chrono>
#include <functional>

#include "base/time_scale.h"

namespace qdx {

struct TrayHostLimits {
  // Connecting and the answer together. A tray host that is busy drawing a
  // panel may take a while; a close of "main" waits for it without
  // blocking the windows.
  std::chrono::milliseconds answer{3000};
  static TrayHostLimits standard(double factor = time_scale()) {
    TrayHostLimits l;
    l.answer = scale_duration(l.answer, factor);
    return l;
  }
};

// Whether a StatusNotifier host is registered on the session bus, asked on
// a connection of its own (a host may come and go while we run). done runs
// once, later, on the calling thread's default main context: false when
// the bus, the watcher or the property cannot be had within the limit.
void ask_tray_host(std::function<void(bool registered)> done,
                   const TrayHostLimits& limits = TrayHostLimits::standard());

// The same, waiting for the answer: for the start, before any window
// exists that could stall.
bool tray_host_registered(const TrayHostLimits& limits = TrayHostLimits::standard());

}  // namespace qdx
