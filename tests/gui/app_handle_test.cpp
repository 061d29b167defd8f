// The application handle outlives the application: tasks on other threads
// may still hold it when the shell is gone.
#include <gtk/gtk.h>

#include <thread>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "shell/shell.h"

namespace {

struct Counter {
  int value = 41;
};

std::unique_ptr<qdx::shell::Application> build(qdx::shell::Builder& b) {
  auto built = b.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
  EXPECT_TRUE(built.ok()) << built.error();
  return built.ok() ? std::move(built.value()) : nullptr;
}

TEST(AppHandle, StateAndCallsAfterTheApplicationIsGone) {
  qdx::shell::Builder builder;
  builder.manage<Counter>();
  auto application = build(builder);
  ASSERT_TRUE(application);
  std::shared_ptr<qdx::shell::App> app = application->handle();
  application.reset();

  // As a runtime task would: from another thread, after the end.
  std::shared_ptr<Counter> counter;
  bool ran_on_gui = true;
  std::size_t windows = 1;
  std::thread task([&] {
    counter = app->state().get<Counter>();
    ran_on_gui = app->run_on_gui([] {});
    windows = app->windows().size();
    app->emit("ev", nullptr);
  });
  task.join();
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->value, 41);
  EXPECT_FALSE(app->state().get<int>());
  EXPECT_FALSE(ran_on_gui);
  EXPECT_EQ(windows, 0u);
  EXPECT_EQ(app->window("main"), nullptr);
}

TEST(AppHandle, EndingTheApplicationClosesItsWindows) {
  qdx::shell::Builder builder;
  builder.setup([](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    qdx::shell::WindowBuilder b("main", "index.html");
    auto w = b.build(app);
    if (!w.ok()) return qdx::err(w.error());
    app.exit(0);
    return qdx::Unit{};
  });
  auto application = build(builder);
  ASSERT_TRUE(application);
  ASSERT_EQ(application->run([](qdx::shell::App&, qdx::shell::RunEvent) {}), 0);
  GList* open = gtk_window_list_toplevels();
  ASSERT_EQ(g_list_length(open), 1u);
  bool destroyed = false;
  g_signal_connect_swapped(open->data, "destroy", G_CALLBACK(+[](bool* d) { *d = true; }), &destroyed);
  g_list_free(open);
  application.reset();
  // Nothing of the window is left for a late signal to reach.
  EXPECT_TRUE(destroyed);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
