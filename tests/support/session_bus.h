// GIO ends the process (SIGTERM) when its shared session connection
// closes. A test whose private bus goes only at the process's exit would
// die by it, now and then, after every test has passed.
#pragma once

#include <gio/gio.h>

namespace qdx::test {

// Call once DBUS_SESSION_BUS_ADDRESS names the test's bus; the connection
// is kept for the process's life.
inline void session_bus_may_close() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
    g_dbus_connection_set_exit_on_close(bus, FALSE);
}

}  // namespace qdx::test
