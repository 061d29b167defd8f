// Window queries under a real window manager (openbox on the test's Xvfb)
// and under GDK_SCALE=2: frames around the client area, maximising by the
// title-bar toggle, and physical pixels at scale 2.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "gui/page_driver.h"
#include "shell/shell.h"
#include "support/gui_app.h"

namespace {

using Json = nlohmann::json;
using qdx::test::wait_until;

// Runs a window command through the page's own bridge and gives back its awaited answer as JSON.
// The name is pasted into a single-quoted script string, so it must be a bare command name without
// quotes or arguments.
Json query(WebKitWebView* view, const std::string& cmd) {
  return qdx::test::run_in_page(view, "return await window.__QDX__.invoke('plugin:window|" + cmd + "');", nullptr);
}

// Starts an app with one window and hands its view to the steps, which are skipped when no view is
// found. The view is looked up by the query part of the page address, so "w=main" has to match in
// both places. The size is logical: 640 x 480 reads as 1280 x 960 at scale 2.
void run_app(std::function<void(qdx::shell::App&, WebKitWebView*)> steps) {
  qdx::shell::WindowBuilder main("main", "index.html?w=main");
  main.inner_size(640, 480);
  qdx::test::run_app({main}, [&](qdx::shell::App& app) {
    WebKitWebView* view = qdx::test::view_with_uri_part("w=main");
    EXPECT_TRUE(view && qdx::test::wait_for_bridge(view));
    if (view) steps(app, view);
  });
}

TEST(WindowManager, FramesAndMaximise) {
  ASSERT_TRUE(g_find_program_in_path("openbox")) << "openbox is not installed (tools/install-deps.sh installs it)";
  gchar* argv[] = {const_cast<gchar*>("openbox"), const_cast<gchar*>("--sm-disable"), nullptr};
  GPid wm = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &wm, nullptr));
  run_app([&](qdx::shell::App&, WebKitWebView* view) {
    // The frame comes once the manager has reparented the window.
    ASSERT_TRUE(wait_until([&] {
      // Both answers are checked to be objects first, since get<int>() on a missing number would
      // throw. Equal heights mean there is no title bar yet.
      Json o = query(view, "outer_size"), i = query(view, "inner_size");
      return o.is_object() && i.is_object() && o["height"].get<int>() > i["height"].get<int>();
    })) << query(view, "outer_size").dump() << " " << query(view, "inner_size").dump();
    Json inner = query(view, "inner_position"), outer = query(view, "outer_position");
    EXPECT_GE(inner["x"].get<int>(), outer["x"].get<int>());
    EXPECT_GT(inner["y"].get<int>(), outer["y"].get<int>()) << "the title bar sits above the client area";
    // The frame is added around the client area, so the requested size must survive it.
    EXPECT_EQ(query(view, "inner_size"), Json({{"width", 640}, {"height", 480}}));

    EXPECT_EQ(query(view, "is_maximized"), false);
    EXPECT_EQ(query(view, "internal_toggle_maximize"), nullptr);
    // The toggle only asks the window manager, which answers later, so the state is polled.
    EXPECT_TRUE(wait_until([&] { return query(view, "is_maximized") == true; }));
    EXPECT_TRUE(wait_until([&] { return query(view, "outer_size")["width"] == 1280; }))
        << query(view, "outer_size").dump();
    EXPECT_EQ(query(view, "internal_toggle_maximize"), nullptr);
    EXPECT_TRUE(wait_until([&] { return query(view, "is_maximized") == false; }));
  });
  kill(wm, SIGTERM);
  waitpid(wm, nullptr, 0);
  g_spawn_close_pid(wm);
}

// Runs in a child started with GDK_SCALE=2; the variable must be there
// before GTK starts.
TEST(WindowScale, PhysicalPixelsAtScaleTwo) {
  const char* scale = std::getenv("GDK_SCALE");
  if (!scale || std::string(scale) != "2") {
    // The parent run only starts this same test again and judges its exit status; the child finds
    // "2" in the variable and goes on to the checks below.
    pid_t pid = qdx::test::rerun_self("GDK_SCALE", "2", "WindowScale.PhysicalPixelsAtScaleTwo");
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status to read, so this has to hold first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run at scale 2 failed; its output is above";
    return;
  }
  run_app([&](qdx::shell::App& app, WebKitWebView* view) {
    EXPECT_EQ(query(view, "scale_factor"), 2.0);
    EXPECT_EQ(query(view, "inner_size"), Json({{"width", 1280}, {"height", 960}}));
    Json m = query(view, "primary_monitor");
    // The monitor size is physical too, so it is not doubled.
    EXPECT_EQ(m["size"], Json({{"width", 1280}, {"height", 900}})) << m.dump();
    EXPECT_EQ(m["scaleFactor"], 2.0);
    auto monitors = app.monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].width, 1280u);
    // Physical positions go in and come out the same.
    EXPECT_FALSE(app.window("main")->set_position(200, 100));
    // At scale 2 this is the logical point (100, 50).
    EXPECT_TRUE(wait_until([&] { return query(view, "outer_position") == Json({{"x", 200}, {"y", 100}}); }))
        << query(view, "outer_position").dump();
    EXPECT_EQ(qdx::test::run_in_page(view, "return await window.__QDX__.invoke('plugin:webview|webview_size');",
                                     nullptr),
              Json({{"width", 1280}, {"height", 960}}));
  });
}

}  // namespace
