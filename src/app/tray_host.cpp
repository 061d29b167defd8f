#include "app/tray_host.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>

#include "base/glib_owner.h"

namespace qdx {

bool tray_host_registered(const TrayHostLimits& limits) {
  GErrorOwner e;
  auto bus = GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
  if (!bus) return false;
  auto r = GVariantRef::adopt(g_dbus_connection_call_sync(
      bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(std::max<std::int64_t>(1, limits.answer.count())), nullptr,
      e.out()));
  if (!r) return false;
  GVariant* inner = nullptr;
  g_variant_get(r.get(), "(v)", &inner);
  auto v = GVariantRef::adopt(inner);
  return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v.get());
}

}  // namespace qdx
