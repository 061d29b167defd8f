/*
 * Asks over D-Bus whether a tray host is registered, within one time limit. start_check sets off a
 * timer and a connection attempt; on_connected then sends the property call and on_reply reads its
 * value. Whichever path ends first calls answer, which runs done once and cancels the rest. The
 * Check counts its pending callbacks and deletes itself after the last. ask_tray_host returns at
 * once, while tray_host_registered runs a loop until the Check is gone.
 */
#include "app/tray_host.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>

#include "base/glib_owner.h"

namespace qdx {
namespace {

// One check: the connection, the property call and the time limit. It
// lives until each of its callbacks has come back.
struct Check {
  std::function<void(bool)> done;
  std::function<void()> drained;
  GMainContext* context = nullptr;
  GObjectRef<GCancellable> cancel = GObjectRef<GCancellable>::adopt(g_cancellable_new());
  GSource* timer = nullptr;
  gint64 deadline = 0;
  int outstanding = 0;

  ~Check() {
    g_main_context_unref(context);
    if (drained) drained();
  }
  void answer(bool registered) {
    // An empty done marks the check as answered. It is cleared before d runs, so a late reply
    // finds nothing to call.
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    g_cancellable_cancel(cancel.get());
    if (timer) {
      g_source_destroy(timer);
      g_source_unref(timer);
      timer = nullptr;
      // The destroyed timer will not fire, so its share of the count is given back here. The
      // caller still holds its own share, so this release cannot delete the Check before d runs.
      release();
    }
    d(registered);
  }
  void release() {
    if (--outstanding == 0) delete this;
  }
  int remaining_ms() const {
    // The call gets what connecting has left over: with a limit of 3000 ms and 400 ms spent, 2600
    // ms. At least 1, since -1 would mean GDBus's own default limit.
    return static_cast<int>(std::max<gint64>(1, (deadline - g_get_monotonic_time()) / 1000));
  }
};

void on_reply(GObject* src, GAsyncResult* res, gpointer p) {
  auto* c = static_cast<Check*>(p);
  auto* bus = G_DBUS_CONNECTION(src);
  GErrorOwner e;
  auto r = GVariantRef::adopt(g_dbus_connection_call_finish(bus, res, e.out()));
  bool registered = false;
  if (r) {
    GVariant* inner = nullptr;
    g_variant_get(r.get(), "(v)", &inner);
    auto v = GVariantRef::adopt(inner);
    registered = v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v.get());
  }
  // The connection was this check's alone.
  g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
  c->answer(registered);
  c->release();
}

void on_connected(GObject*, GAsyncResult* res, gpointer p) {
  auto* c = static_cast<Check*>(p);
  GErrorOwner e;
  auto bus = GObjectRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(res, e.out()));
  // done is empty when the timer answered during connecting; a connection that still came through
  // is closed unused.
  if (!bus || !c->done) {
    if (bus) g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
    c->answer(false);
    c->release();
    return;
  }
  // The call keeps the connection until on_reply.
  g_dbus_connection_call(bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, c->remaining_ms(), c->cancel.get(),
                         on_reply, c);
}

gboolean on_timeout(gpointer p) {
  auto* c = static_cast<Check*>(p);
  // Cleared before answer, so that answer does not release the timer's share a second time.
  g_source_unref(c->timer);
  c->timer = nullptr;
  c->answer(false);
  c->release();
  return G_SOURCE_REMOVE;
}

gboolean on_no_bus(gpointer p) {
  auto* c = static_cast<Check*>(p);
  c->answer(false);
  c->release();
  return G_SOURCE_REMOVE;
}

void start_check(std::function<void(bool)> done, std::function<void()> drained, const TrayHostLimits& limits) {
  auto* c = new Check;
  c->done = std::move(done);
  c->drained = std::move(drained);
  c->context = g_main_context_ref_thread_default();
  c->deadline = g_get_monotonic_time() + std::chrono::microseconds(limits.answer).count();

  c->timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(1, limits.answer.count())));
  g_source_set_callback(c->timer, on_timeout, c, nullptr);
  ++c->outstanding;
  g_source_attach(c->timer, c->context);

  GErrorOwner e;
  GFreed<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
  // One share covers the whole chain: it passes from connecting to the property call and ends in
  // on_reply, or earlier in on_connected or on_no_bus.
  ++c->outstanding;
  if (!address) {
    // The failure goes through an idle source so that done runs later here too, not inside
    // start_check.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, on_no_bus, c, nullptr);
    g_source_attach(idle, c->context);
    g_source_unref(idle);
    return;
  }
  g_dbus_connection_new_for_address(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, c->cancel.get(), on_connected, c);
}

}  // namespace

void ask_tray_host(std::function<void(bool)> done, const TrayHostLimits& limits) {
  start_check(std::move(done), nullptr, limits);
}

bool tray_host_registered(const TrayHostLimits& limits) {
  // A context of its own, so that nothing else of this thread runs while
  // the start waits.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  bool registered = false, drained = false;
  // The loop waits for drained, not for the answer: after a timeout the cancelled operation still
  // has to come back on this context.
  start_check([&registered](bool r) { registered = r; }, [&drained] { drained = true; }, limits);
  while (!drained) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return registered;
}

}  // namespace qdx
