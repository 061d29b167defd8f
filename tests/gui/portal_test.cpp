// File dialogs and launches through the desktop portal, on a session bus of
// the test's own where a scripted portal answers, cancels, fails or never
// answers (GTK_USE_PORTAL=1, as start-up sets it when a portal serves
// files): a failed portal is an error, not a cancel, and a launch the
// portal never answers ends when the pool stops.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/worker_pool.h"
#include "config/app_context.h"
#include "shell/desktop_services.h"
#include "shell/modules/dialog.h"
#include "shell/shell.h"
#include "support/file_setup.h"
#include "support/private_bus.h"
#include "support/session_bus.h"

namespace {

namespace fs = std::filesystem;

std::unique_ptr<qdx::test::PrivateBus> g_portal_bus;
fs::path g_portal_dir;

// GTK and GIO read both once, before their first portal call.
[[maybe_unused]] const bool kPortalBus = qdx::test::before_file_tests(__FILE__, [] {
  char tmpl[] = "/tmp/qdx-portal-XXXXXX";
  g_portal_dir = ::mkdtemp(tmpl);
  g_portal_bus = std::make_unique<qdx::test::PrivateBus>(g_portal_dir / "bus");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", g_portal_bus->address().c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "1", 1);
  qdx::test::session_bus_may_close();
});

struct FakePortal {
  pid_t pid = -1;
  explicit FakePortal(const char* mode) {
    pid = qdx::test::start_child({std::string(QDX_TEST_PEERS) + "/fake_file_portal.py", mode},
                                 {{"DBUS_SESSION_BUS_ADDRESS", g_portal_bus->address()}, {"GTK_USE_PORTAL", "0"}});
    for (int i = 0; i < 300 && !g_portal_bus->has_owner("org.freedesktop.portal.Desktop"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~FakePortal() {
    qdx::test::stop_child(pid);
    for (int i = 0; i < 300 && g_portal_bus->has_owner("org.freedesktop.portal.Desktop"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

// One save dialog in a running shell; its outcome as text: the paths
// joined by "|", "(cancelled)" or "error: TEXT".
std::string save_dialog_outcome() {
  std::string outcome = "(no answer)";
  qdx::shell::Builder builder;
  builder.setup([&](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    auto w = qdx::shell::WindowBuilder("main", "index.html").build(app);
    if (!w.ok()) return qdx::err(w.error());
    qdx::shell::FileDialogOptions options;
    options.file_name = "brief.pdf";
    qdx::shell::App* a = &app;
    qdx::shell::show_save_dialog(app, *w, options, [&outcome, a](qdx::shell::FileDialogResult r) {
      if (!r.ok()) {
        outcome = "error: " + r.error();
      } else if (r->empty()) {
        outcome = "(cancelled)";
      } else {
        outcome.clear();
        for (const auto& p : *r) outcome += (outcome.empty() ? "" : "|") + p;
      }
      a->exit(0);
    });
    return qdx::Unit{};
  });
  auto built = builder.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
  if (!built.ok()) return "build failed: " + built.error();
  auto application = std::move(built.value());
  std::weak_ptr<qdx::shell::App> weak = application->handle();
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto app = weak.lock(); app && !finished) app->exit(1);
  });
  application->run([](qdx::shell::App&, qdx::shell::RunEvent) {});
  finished = true;
  watchdog.join();
  return outcome;
}

TEST(PortalFileDialog, FailureIsToldApartFromCancel) {
  ASSERT_TRUE(g_portal_bus && g_portal_bus->ok());
  const std::string failed = std::string("error: ") + qdx::shell::kPortalChooserFailed;
  struct Case {
    const char* name;
    const char* mode;  // the portal's, or none running
    std::string outcome;
  } cases[] = {
      {"no portal runs", nullptr, failed},
      {"the user cancels", "answer:1", "(cancelled)"},
      {"the user chooses", "answer:0", "/tmp/x"},
      {"the portal ends otherwise", "answer:2", failed},
  };
  for (const auto& c : cases) {
    std::optional<FakePortal> portal;
    if (c.mode) portal.emplace(c.mode);
    EXPECT_EQ(save_dialog_outcome(), c.outcome) << c.name;
  }
}

TEST(PortalLaunch, AnUnansweredPortalCallEndsWhenThePoolStops) {
  ASSERT_TRUE(g_portal_bus && g_portal_bus->ok());
  FakePortal portal("silent");
  // No program on this machine handles the type: GIO goes to the portal.
  const fs::path file = g_portal_dir / "daten.qdxunbekannt";
  std::ofstream(file) << std::string("\x01\x02\x03\x04qdx", 7);
  auto result = std::async(std::launch::async, [&] { return qdx::shell::open_path(file.string()); });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout)
      << "the portal was not asked";
  const auto stop = std::chrono::steady_clock::now();
  qdx::shared_workers().stop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready)
      << "the launch still waits for the portal after the pool stopped";
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(2));
  auto r = result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Anwendung beendet");
}

}  // namespace
