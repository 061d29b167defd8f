// Separate mail windows in the real shell, on Xvfb with openbox placing
// them: saved position and size, maximised state, what the recorder stores
// at the close, and two opens of one key at once. Run once at scale 1 and
// once with GDK_SCALE=2.
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/windows/commands.h"
#include "app/windows/geometry.h"
#include "app/windows/labels.h"
#include "app/windows/mail_window.h"
#include "commands/dispatch.h"
#include "config/app_context.h"
#include "shell/native_window.h"
#include "shell/shell.h"

namespace qdx::app::windows {
namespace {
namespace fs = std::filesystem;

struct WindowManager {
  pid_t pid = -1;
  WindowManager() {
    if (access("/usr/bin/openbox", X_OK) != 0) return;
    pid = fork();
    if (pid == 0) {
      execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until it manages the screen: it sets its check window on the root.
    // The root keeps naming the previous manager's window after that one
    // ended, so the named window must exist.
    for (int i = 0; i < 200; ++i) {
      if (system("id=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | sed -n 's/.*window id # //p'); "
                 "[ -n \"$id\" ] && xprop -id \"$id\" _NET_WM_NAME 2>/dev/null | grep -q Openbox") == 0)
        return;
      g_usleep(25000);
    }
  }
  ~WindowManager() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Iterates the loop until ok() or the limit.
bool spin_until(const std::function<bool()>& ok, int ms = 5000) {
  gint64 end = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (ok()) return true;
    g_usleep(10000);
  }
  return ok();
}

double scale() {
  const char* s = getenv("GDK_SCALE");
  return s && std::string(s) == "2" ? 2.0 : 1.0;
}

class RealWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qdx-realwin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    qdx::shell::Builder b;
    b.manage<WindowStateStore>([d = dir]() -> std::optional<fs::path> { return d; });
    auto built = b.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
    ASSERT_TRUE(built.ok()) << built.error();
    application = std::move(built.value());
    app = application->handle();
    store = app->state().get<WindowStateStore>();
    wm = std::make_unique<WindowManager>();
    ASSERT_GE(wm->pid, 0) << "no window manager to place windows: openbox did not start "
                             "(tools/install-deps.sh installs it)";
  }
  void TearDown() override {
    for (auto& w : app ? app->windows() : std::vector<std::shared_ptr<qdx::shell::Window>>{}) w->destroy();
    spin_until([] { return false; }, 100);
    application.reset();
    wm.reset();
    fs::remove_all(dir);
  }
  std::shared_ptr<qdx::shell::Window> open(const std::string& key, const std::string& kind) {
    auto e = open_or_focus(*app, store, key, "fenster=" + kind + "&id=" + key, "Titel " + key, kind, nullptr);
    EXPECT_EQ(e, std::nullopt);
    auto w = app->window(window_label(kind, key));
    EXPECT_TRUE(w);
    if (w) {
      EXPECT_TRUE(spin_until([&] { return w->is_visible().value_or(false) && w->outer_position(); }));
    }
    return w;
  }
  fs::path dir;
  std::unique_ptr<qdx::shell::Application> application;
  std::shared_ptr<qdx::shell::App> app;
  std::shared_ptr<WindowStateStore> store;
  std::unique_ptr<WindowManager> wm;
};

TEST_F(RealWindows, SavedGeometryAppliedAndRecordedAtClose) {
  const double s = scale();
  store->lock()->lage["chat"] = {400, 340, 20 * s, 10 * s, false};
  auto w = open("1", "chat");
  ASSERT_TRUE(w);
  ASSERT_TRUE(spin_until([&] { return w->outer_position() == std::pair<std::int32_t, std::int32_t>(20 * s, 10 * s); }))
      << w->outer_position()->first << "," << w->outer_position()->second;
  EXPECT_EQ(w->scale_factor(), s);
  EXPECT_EQ(w->inner_size(), (std::pair<std::uint32_t, std::uint32_t>(400 * s, 340 * s)));
  ASSERT_EQ(store->snapshot().size(), 1u);

  ASSERT_EQ(w->close(), std::nullopt);
  ASSERT_TRUE(spin_until([&] { return !app->window("fenster-1"); }));
  ASSERT_TRUE(store->flush());
  auto g = store->saved_geometry("chat");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (Geometry{400, 340, 20 * s, 10 * s, false})) << "logical size, physical position";
  EXPECT_TRUE(store->snapshot().empty());
  std::ifstream in(dir / "fenster.json");
  std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("\"chat\":{\"width\":400.0,\"height\":340.0"), std::string::npos) << text;
}

TEST_F(RealWindows, MaximisedWindowKeepsNormalGeometry) {
  store->lock()->lage["notiz"] = {420, 360, 10, 10, true};
  auto w = open("2", "notiz");
  ASSERT_TRUE(w);
  ASSERT_TRUE(spin_until([&] { return w->is_maximized().value_or(false); }));
  ASSERT_EQ(w->close(), std::nullopt);
  ASSERT_TRUE(spin_until([&] { return !app->window("fenster-2"); }));
  auto g = store->saved_geometry("notiz");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->maximized);
  EXPECT_EQ(g->width, 420);
  EXPECT_EQ(g->height, 360);
}

// Regression: the window manager moves a window to the corner before it
// says it is maximised; a reading then was kept as the normal geometry,
// and the window crept on each maximise and close.
TEST_F(RealWindows, MaximiseCyclesKeepTheNormalGeometry) {
  const double s = scale();
  store->lock()->lage["termin"] = {500, 400, 100 * s, 80 * s, false};
  auto w = open("3", "termin");
  ASSERT_TRUE(w);
  GtkWindow* g = qdx::shell::gtk_window_of(w.get());
  ASSERT_TRUE(g);
  // Where the window rests once the manager is done with it.
  auto settled = [&] {
    auto p = w->outer_position();
    for (int i = 0; i < 50; ++i) {
      spin_until([] { return false; }, 100);
      auto q = w->outer_position();
      if (q == p) break;
      p = q;
    }
    return p;
  };
  std::vector<std::pair<std::int32_t, std::int32_t>> before;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      gtk_window_unmaximize(g);
      ASSERT_TRUE(spin_until([&] { return w->is_maximized() == false; }));
    }
    auto p = settled();
    ASSERT_TRUE(p);
    before.push_back(*p);
    gtk_window_maximize(g);
    ASSERT_TRUE(spin_until([&] { return w->is_maximized() == true; }));
    spin_until([] { return false; }, 150);
  }
  // At scale 2 openbox restores a window elsewhere than it was; at 1 it
  // stays where it was put.
  if (s == 1) {
    EXPECT_EQ(before[2], before[1]) << "the window crept";
  }
  ASSERT_EQ(w->close(), std::nullopt);
  ASSERT_TRUE(spin_until([&] { return !app->window("fenster-3"); }));
  auto saved = store->saved_geometry("termin");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (Geometry{500, 400, double(before[2].first), double(before[2].second), true}))
      << saved->width << "x" << saved->height << " at " << saved->x.value_or(-1) << "," << saved->y.value_or(-1);
}

// Regression: two mail_window_open calls for one key at the same moment
// could both find no window and build two under one label. Runs in the
// shell's own loop, where the command's GUI step is carried out.
TEST(RealWindowsLoop, TwoOpensOfOneKeyAtOnce) {
  char tmpl[] = "/tmp/qdx-realwin-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  CommandTable table;
  for (const auto& r : command_rows()) table.add(r);
  std::atomic<int> answered{0}, failed{0};
  int count = -1;
  std::size_t listed = 0;
  std::vector<std::thread> callers;
  qdx::shell::Builder b;
  b.manage<WindowStateStore>([dir]() -> std::optional<fs::path> { return dir; });
  auto built = b.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
  ASSERT_TRUE(built.ok()) << built.error();
  auto application = std::move(built.value());
  auto app = application->handle();
  auto fire = [&] {
    qdx::shell::Invocation inv{"mail_window_open",
                          Json{{"key", "abc"}, {"query", "fenster=mail&id=1"}, {"title", "T"}},
                          {},
                          nullptr,
                          app,
                          [&](qdx::shell::Answer a) {
                            if (a.kind != qdx::shell::Answer::Kind::Ok) ++failed;
                            ++answered;
                          }};
    table.dispatch(inv);
  };
  // Started once the loop runs: the two calls race for the label.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>([&] {
        callers.emplace_back(fire);
        callers.emplace_back(fire);
      }),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_timeout_add(20, [](gpointer p) -> gboolean {
    return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }, new std::function<bool()>([&, start = g_get_monotonic_time()] {
    if (answered < 2 && g_get_monotonic_time() - start < 10 * G_USEC_PER_SEC) return true;
    count = 0;
    for (auto& w : app->windows()) count += w->label() == "lesen-abc";
    listed = app->state().get<WindowStateStore>()->snapshot().size();
    app->exit(0);
    return false;
  }));
  application->run([](qdx::shell::App&, qdx::shell::RunEvent) {});
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(listed, 1u);
  application.reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qdx::app::windows
