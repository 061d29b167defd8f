// The running program's main window follows the Settings portal's colour
// scheme through the real shell (with-display.sh gives the session bus).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/glib_owner.h"
#include "desktop/appearance_watch.h"
#include "support/gui_app.h"

namespace {
using namespace std::chrono_literals;

struct Portal {
  pid_t pid = -1;
  Portal() {
    pid = fork();
    if (pid == 0) {
      std::string script = std::string(QDX_TEST_PEERS) + "/fake_settings_portal.py";
      execl(script.c_str(), script.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Portal() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

bool send(GDBusConnection* bus, unsigned value) {
  const std::string spec =
      R"(["setting", "org.freedesktop.appearance", "color-scheme", "u", )" + std::to_string(value) + ", 1]";
  qdx::GErrorOwner e;
  auto r = qdx::GVariantRef::adopt(g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "test.FakeSettings", "Send",
      g_variant_new("(s)", spec.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, e.out()));
  return bool(r);
}

// The watcher subscribes on its own thread, so the change is sent again
// until the GUI thread shows it; equal values are harmless repeats.
bool send_until(GDBusConnection* bus, unsigned value, bool dark) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    send(bus, value);
    const auto step = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < step) {
      g_main_context_iteration(nullptr, FALSE);
      if (prefers_dark() == dark) return true;
      g_usleep(5000);
    }
  }
  return false;
}

TEST(AppearanceWatch, MainWindowFollowsTheDesktop) {
  Portal portal;
  qdx::GErrorOwner e;
  auto bus = qdx::GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
  ASSERT_TRUE(bus) << e.message();
  qdx::test::run_app({qdx::shell::WindowBuilder("main", "index.html")}, [&](qdx::shell::App& app) {
    ASSERT_FALSE(prefers_dark());
    // Detached, as the setup hook starts it: it outlives this test.
    std::thread(qdx::watch_appearance_settings, app.window("main")).detach();
    EXPECT_TRUE(send_until(bus.get(), 1, true));
    EXPECT_TRUE(send_until(bus.get(), 2, false));
    EXPECT_TRUE(send_until(bus.get(), 1, true));
    EXPECT_TRUE(send_until(bus.get(), 0, false));
  });
}

}  // namespace
