// The running program's main window follows the Settings portal's colour
// scheme through the real shell (with-display.sh gives the session bus).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/glib_owner.h"
#include "desktop/appearance/appearance_watch.h"
#include "gui/page_driver.h"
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

// The user prefers dark already, so nothing shows that a change arrived but
// GTK's notification of the setting: sends until one came, then waits until
// 300 ms pass without another, so the last value sent has been applied.
bool send_until_applied(GDBusConnection* bus, unsigned value) {
  int notified = 0;
  gulong id = g_signal_connect_swapped(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                                       G_CALLBACK(+[](int* n) { ++*n; }), &notified);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (notified == 0 && std::chrono::steady_clock::now() < end) {
    send(bus, value);
    qdx::test::pump(100);
  }
  for (int seen = -1; notified != seen;) {
    seen = notified;
    qdx::test::pump(300);
  }
  g_signal_handler_disconnect(gtk_settings_get_default(), id);
  return notified > 0;
}

TEST(AppearanceWatch, MainWindowFollowsTheDesktop) {
  Portal portal;
  qdx::GErrorOwner e;
  auto bus = qdx::GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
  ASSERT_TRUE(bus) << e.message();
  qdx::test::run_app({qdx::shell::WindowBuilder("main", "index.html")}, [&](qdx::shell::App& app) {
    ASSERT_FALSE(prefers_dark());
    // Detached, as the setup hook starts it: it outlives this test.
    std::thread(qdx::desktop::appearance::watch_appearance_settings, app.window("main")).detach();
    EXPECT_TRUE(send_until(bus.get(), 1, true));
    EXPECT_TRUE(send_until(bus.get(), 2, false));
    EXPECT_TRUE(send_until(bus.get(), 1, true));
    EXPECT_TRUE(send_until(bus.get(), 0, false));
  });
}

// No preference and light undo only the program's own choice: a user whose
// GTK settings prefer dark keeps a dark window.
TEST(AppearanceWatch, UserDarkSettingShowsAgainAfterNoPreference) {
  namespace fs = std::filesystem;
  if (const char* config = std::getenv("QDX_USER_CONFIG")) {
    // Before GTK starts, which reads the settings once.
    ::setenv("XDG_CONFIG_HOME", config, 1);
    Portal portal;
    qdx::GErrorOwner e;
    auto bus = qdx::GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
    ASSERT_TRUE(bus) << e.message();
    qdx::test::run_app({qdx::shell::WindowBuilder("main", "index.html")}, [&](qdx::shell::App& app) {
      ASSERT_TRUE(prefers_dark()) << "the user's settings.ini was not read";
      std::thread(qdx::desktop::appearance::watch_appearance_settings, app.window("main")).detach();
      for (unsigned value : {1u, 0u, 1u, 2u}) {
        EXPECT_TRUE(send_until_applied(bus.get(), value)) << value;
        EXPECT_TRUE(prefers_dark()) << "after " << value;
      }
    });
    return;
  }
  std::string t = (fs::temp_directory_path() / "qdx-user-dark-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(t.data()));
  const fs::path root = t;
  fs::create_directories(root / "gtk-3.0");
  std::ofstream(root / "gtk-3.0/settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  pid_t pid = qdx::test::rerun_self("QDX_USER_CONFIG", root.c_str(), "AppearanceWatch.UserDarkSettingShowsAgainAfterNoPreference");
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(root);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run with the user's settings failed; see above";
}

}  // namespace
