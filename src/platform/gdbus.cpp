/*
 * Opens a session-bus connection and holds one signal subscription tied to the unique name that
 * owns a service. Subscribing first asks the bus daemon for that name, has the service started if
 * there is none, and then listens to that name alone. Connection and subscription are both made
 * while ctx is pushed as the thread's default, because GDBus delivers on the context that was
 * current at that moment. The subscription has a single owner: a move hands it on, and a reset or
 * the destructor ends it.
 */
#include "platform/gdbus.h"

#include <utility>

#include "base/sys_error.h"

namespace qdx::platform {
namespace {

// An empty result covers a failed or timed-out call as well as a name without an owner; the error
// goes to a temporary and is dropped.
std::string owner_of(GDBusConnection* bus, const char* name, int call_limit_ms) {
  auto r = GVariantRef::adopt(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, call_limit_ms, nullptr,
      GErrorOwner().out()));
  if (!r) return {};
  const gchar* o = nullptr;
  // "&s" lends a pointer into r, so the text is copied into the returned string before r releases
  // the reply.
  g_variant_get(r.get(), "(&s)", &o);
  return o ? o : "";
}

}  // namespace

std::string dbus_error_text(const GErrorOwner& e, const char* fallback) {
  if (!e || !e.get()->message) return fallback;
  // The remote error name is noise for the user.
  GFreed<gchar> stripped(g_dbus_error_get_remote_error(e.get()));
  std::string msg = e.get()->message;
  if (stripped) {
    // With the remote name "a.B", "GDBus.Error:a.B: no such file" becomes "no such file"; a
    // message without that prefix stays whole.
    const std::string prefix = "GDBus.Error:" + std::string(stripped.get()) + ": ";
    if (msg.starts_with(prefix)) msg = msg.substr(prefix.size());
  }
  return msg;
}

Result<GObjectRef<GDBusConnection>, std::string> open_private_session_bus(GMainContext* ctx) {
  g_main_context_push_thread_default(ctx);
  GErrorOwner e;
  GObjectRef<GDBusConnection> bus;
  GFreed<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
  if (address)
    bus = GObjectRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, e.out()));
  g_main_context_pop_thread_default(ctx);
  if (!bus) return err(dbus_error_text(e, kUnknownErrorText));
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

Result<OwnerSignals, std::string> OwnerSignals::subscribe(GDBusConnection* bus, GMainContext* ctx,
                                                          const char* service, const Match& match,
                                                          GDBusSignalCallback callback, gpointer data,
                                                          int call_limit_ms) {
  OwnerSignals s;
  s.owner_ = owner_of(bus, service, call_limit_ms);
  if (s.owner_.empty()) {
    // A service that starts on demand has no owner yet.
    GErrorOwner e;
    auto started = GVariantRef::adopt(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", service, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_limit_ms, nullptr,
        e.out()));
    if (started) s.owner_ = owner_of(bus, service, call_limit_ms);
    // If the start call succeeded but the name is still unowned, e is empty and the fixed text is
    // used.
    if (s.owner_.empty()) return err(dbus_error_text(e, "kein Dienst auf dem Sitzungsbus"));
  }
  s.bus_ = GObjectRef<GDBusConnection>::ref(bus);
  g_main_context_push_thread_default(ctx);
  // No free function is passed, so data must stay valid for as long as the subscription does.
  s.id_ = g_dbus_connection_signal_subscribe(bus, s.owner_.c_str(), match.iface, match.member, match.path, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr);
  g_main_context_pop_thread_default(ctx);
  return s;
}

// Leaving 0 in o keeps its destructor from ending the subscription that has just moved here.
OwnerSignals::OwnerSignals(OwnerSignals&& o) noexcept
    : bus_(std::move(o.bus_)), owner_(std::move(o.owner_)), id_(std::exchange(o.id_, 0)) {}

OwnerSignals& OwnerSignals::operator=(OwnerSignals&& o) noexcept {
  if (this != &o) {
    reset();
    bus_ = std::move(o.bus_);
    owner_ = std::move(o.owner_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void OwnerSignals::reset() {
  // The id belongs to this connection, so it is given back before the reference is dropped. A
  // second call finds id_ at 0 and does nothing.
  if (bus_ && id_) g_dbus_connection_signal_unsubscribe(bus_.get(), id_);
  id_ = 0;
  bus_.reset();
}

}  // namespace qdx::platform
