/*
 * Builds the shell application with the given windows, runs it until the steps have finished on
 * the GUI thread, and reports a failed build or a nonzero exit code through gtest.
 */
#include "support/gui_app.h"

#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "config/app_context.h"

namespace qdx::test {

void run_app(std::vector<shell::WindowBuilder> windows, std::function<void(shell::App&)> steps) {
  shell::Builder builder;
  builder.setup([windows](shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    // Copied per round, because the captured vector is const inside this lambda.
    for (shell::WindowBuilder w : windows)
      if (auto built = w.build(app); !built.ok()) return qdx::err(built.error());
    return qdx::Unit{};
  });
  auto built = builder.build(config::generated_context(shell::embedded_asset_provider()));
  // On failure this returns from run_app alone: steps is never called and the calling test goes
  // on, already marked failed.
  ASSERT_TRUE(built.ok()) << built.error();
  auto application = std::move(built.value());
  int code = application->run([&](shell::App& app, shell::RunEvent ev) {
    if (ev != shell::RunEvent::Ready) return;
    app.run_on_gui([&app, steps] {
      steps(app);
      app.exit(0);
    });
  });
  EXPECT_EQ(code, 0);
}

bool open_stand_in_main(shell::App& app) {
  shell::WindowSpec main;
  main.label = "main";
  main.url = "about:blank";
  main.width = 400;
  main.height = 300;
  main.visible = true;
  return std::holds_alternative<std::shared_ptr<shell::Window>>(app.build_window(main));
}

}  // namespace qdx::test
