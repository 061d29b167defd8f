// Talking to one service over a session-bus connection of our own: the
// connection, the unique name that owns the service, and its signals taken
// from that unique name only, so that another peer on the bus cannot forge
// them. For .cpp files; GIO stays out of widely included headers.
#pragma once

#include <gio/gio.h>

#include <string>

#include "base/glib_owner.h"
#include "base/result.h"

namespace qdx::platform {

// The error's message without the remote error name in front of it.
std::string dbus_error_text(const GErrorOwner& e, const char* fallback);

// A new connection to the session bus, not the process's shared one, made
// while ctx is the thread's default context: its signals and its "closed"
// signal are dispatched there only. It does not end the process on close.
Result<GObjectRef<GDBusConnection>, std::string> open_private_session_bus(GMainContext* ctx);

// Signals of one interface (member and path: null for any) from the unique
// name that owns `service` now; a service that starts on demand is started
// first. Unsubscribes when it goes. Made before the call whose answer it
// waits for, so an early answer is not lost.
class OwnerSignals {
 public:
  struct Match {
    const char* iface;
    const char* member;
    const char* path;
  };
  // The error is the bus's description (or "kein Dienst auf dem
  // Sitzungsbus" when the service started without taking its name).
  static Result<OwnerSignals, std::string> subscribe(GDBusConnection* bus, GMainContext* ctx, const char* service,
                                                     const Match& match, GDBusSignalCallback callback, gpointer data,
                                                     int call_limit_ms);

  OwnerSignals() = default;
  OwnerSignals(OwnerSignals&& o) noexcept;
  OwnerSignals& operator=(OwnerSignals&& o) noexcept;
  OwnerSignals(const OwnerSignals&) = delete;
  OwnerSignals& operator=(const OwnerSignals&) = delete;
  ~OwnerSignals() { reset(); }

  // The unique name the signals must come from; calls go there too.
  const std::string& owner() const { return owner_; }
  void reset();

 private:
  GObjectRef<GDBusConnection> bus_;
  std::string owner_;
  guint id_ = 0;
};

}  // namespace qdx::platform
