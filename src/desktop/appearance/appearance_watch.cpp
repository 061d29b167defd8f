/*
 * Follows the portal's colour-scheme setting over D-Bus and applies each change to one window's
 * theme. The watch opens its own connection, subscribes to the change signal and runs a GLib main
 * loop, so the calling thread is blocked until the connection closes. Signals pass through
 * reaction_to, which filters out other settings and malformed bodies. Everything hangs on a
 * private context that must be the thread's default before the connection is made and until the
 * last callback is drained.
 */
#include "desktop/appearance/appearance_watch.h"

#include <gio/gio.h>

#include <optional>
#include <string_view>

#include "base/glib_owner.h"
#include "shell/api/app.h"

namespace qdx::desktop::appearance {
namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";

enum class Reaction { Ignore, Dark, NoTheme };

// The type is checked first because g_variant_get requires a body that fits its format string. The
// two texts are borrowed from body, while the value comes as a new reference that must be
// released, hence adopt.
Reaction reaction_to(GVariant* body) {
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(ssv)"))) return Reaction::Ignore;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* raw = nullptr;
  g_variant_get(body, "(&s&sv)", &ns, &key, &raw);
  auto value = GVariantRef::adopt(raw);
  if (std::string_view(ns) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme")
    return Reaction::Ignore;
  // Some portals box the value once more.
  while (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT))
    value = GVariantRef::adopt(g_variant_get_variant(value.get()));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return Reaction::Ignore;
  // Only 1 selects dark; any other number, 2 for instance, clears the override instead of forcing
  // a light theme.
  return g_variant_get_uint32(value.get()) == 1 ? Reaction::Dark : Reaction::NoTheme;
}

// data is a bare pointer to the window, kept alive by the shared_ptr that
// watch_appearance_settings_at holds until its queue is drained.
void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* body,
                        gpointer data) {
  auto* main = static_cast<shell::Window*>(data);
  switch (reaction_to(body)) {
    case Reaction::Dark: main->set_theme(shell::Theme::Dark); break;
    case Reaction::NoTheme: main->set_theme(std::nullopt); break;
    case Reaction::Ignore: break;
  }
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

void watch_appearance_settings_at(const std::string& address, std::shared_ptr<shell::Window> main,
                                  const std::function<void()>& subscribed) {
  if (!main) return;
  // An own context, so the signals are handled on this thread and no other
  // loop of the process waits for them.
  GOwned<GMainContext, g_main_context_unref> ctx(g_main_context_new());
  // GLib delivers a subscription's signals to the context that was the thread's default when
  // subscribing, so this has to come first.
  g_main_context_push_thread_default(ctx.get());
  {
    GErrorOwner err;
    auto bus = GObjectRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out()));
    if (bus) {
      GOwned<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(ctx.get(), FALSE));
      gulong closed = g_signal_connect(bus.get(), "closed", G_CALLBACK(on_closed), loop.get());
      guint sub = g_dbus_connection_signal_subscribe(bus.get(), kService, kInterface, "SettingChanged", kObject,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed,
                                                     main.get(), nullptr);
      // A connection that closed while we subscribed has no "closed" left.
      if (sub != 0 && !g_dbus_connection_is_closed(bus.get())) {
        // Called once the subscription stands but before the loop runs; signals that arrive
        // meanwhile wait in the context.
        if (subscribed) subscribed();
        g_main_loop_run(loop.get());
      }
      if (sub != 0) g_dbus_connection_signal_unsubscribe(bus.get(), sub);
      // The handler carries the loop's pointer, so it is disconnected before the loop is released
      // at the end of this block.
      g_signal_handler_disconnect(bus.get(), closed);
      // Pending callbacks of the subscription hold main's pointer.
      while (g_main_context_iteration(ctx.get(), FALSE)) {
      }
    }
  }
  g_main_context_pop_thread_default(ctx.get());
}

void watch_appearance_settings(std::shared_ptr<shell::Window> main) {
  GErrorOwner err;
  // Without a session bus address there is nothing to watch, and the function returns quietly.
  GFreed<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!address) return;
  watch_appearance_settings_at(address.get(), std::move(main), {});
}

}  // namespace qdx::desktop::appearance
