// Revealing a saved attachment from the page of the real shell, with the
// program's command table, on a session bus of the test's own where a
// scripted file manager answers late, never, or is not there: the window
// keeps running while the file manager takes its time, the answer comes
// from its reply, and the folder opens only when no file manager owns the
// name (a recorder program stands in as the folder's default handler).
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "config/app_context.h"
#include "desktop/attachments/saved_files.h"
#include "gui/page_driver.h"
#include "shell/modules/opener.h"
#include "shell/shell.h"
#include "support/file_setup.h"
#include "support/file_text.h"
#include "support/private_bus.h"
#include "support/session_bus.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::unique_ptr<qdx::test::PrivateBus> g_reveal_bus;
fs::path g_reveal_dir;

// GIO reads its handlers and the bus once; the limits read the time scale
// when the opener module is made: 0.4 makes the file manager's 5 s 2 s.
[[maybe_unused]] const bool kRevealDesktop = qdx::test::before_file_tests(__FILE__, [] {
  char tmpl[] = "/tmp/qdx-reveal-XXXXXX";
  g_reveal_dir = ::mkdtemp(tmpl);
  const fs::path data = g_reveal_dir / "data", config = g_reveal_dir / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  const fs::path script = g_reveal_dir / "record.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (g_reveal_dir / "opened").string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(data / "applications" / "recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
      << " %u\nMimeType=inode/directory;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\ninode/directory=recorder.desktop\n";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (g_reveal_dir / "cache").c_str(), 1);
  ::unsetenv("GTK_USE_PORTAL");
  ::setenv("QDX_TIME_SCALE", "0.4", 1);
  g_reveal_bus = std::make_unique<qdx::test::PrivateBus>(g_reveal_dir / "bus");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", g_reveal_bus->address().c_str(), 1);
  qdx::test::session_bus_may_close();
});

struct Outcome {
  qdx::shell::Json answer;
  double seconds = 0;
  int ticks = 0;  // of a 20 ms timer on the GUI loop while the call was pending
};

// reveal_attachment of a saved file, from the page, in a fresh shell.
Outcome reveal_from_page(const fs::path& file) {
  Outcome out;
  qdx::shell::Builder builder;
  builder.parts([](qdx::shell::StateMap& states, const qdx::shell::Builder::AddModule& add) {
    // As the program registers them.
    states.manage<qdx::desktop::attachments::SavedFiles>();
    add("opener", qdx::shell::modules::make_opener_module());
  });
  builder.invoke_handler([](qdx::shell::Invocation& inv) { return qdx::dispatch_command(inv); });
  builder.setup([](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    auto w = qdx::shell::WindowBuilder("main", "index.html?w=reveal").build(app);
    if (!w.ok()) return qdx::err(w.error());
    return qdx::Unit{};
  });
  auto built = builder.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
  if (!built.ok()) return {qdx::shell::Json("build failed: " + built.error())};
  auto application = std::move(built.value());
  application->run([&](qdx::shell::App& app, qdx::shell::RunEvent ev) {
    if (ev != qdx::shell::RunEvent::Ready) return;
    if (auto saved = app.state().get<qdx::desktop::attachments::SavedFiles>()) {
      std::lock_guard lock(saved->mu);
      saved->paths.insert(file.string());
    }
    app.run_on_gui([&] {
      WebKitWebView* view = qdx::test::view_with_uri_part("w=reveal");
      if (!view || !qdx::test::wait_for_bridge(view)) {
        out.answer = "no page";
      } else {
        // A ticker on the GUI loop: a loop held by the call would not turn.
        int ticks = 0;
        guint tick = g_timeout_add(
            20,
            [](gpointer p) -> gboolean {
              ++*static_cast<int*>(p);
              return G_SOURCE_CONTINUE;
            },
            &ticks);
        const auto start = Clock::now();
        out.answer = qdx::test::run_in_page(
            view,
            "try { return {ok: await window.__QDX__.invoke('reveal_attachment', {path: arg})}; }"
            " catch (e) { return {error: String(e.message || e)}; }",
            file.string());
        out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        g_source_remove(tick);
        out.ticks = ticks;
      }
      app.exit(0);
    });
  });
  return out;
}

TEST(RevealAttachment, AnsweredFromTheFileManagersReplyWithoutHoldingTheWindow) {
  ASSERT_TRUE(g_reveal_bus && g_reveal_bus->ok());
  const fs::path folder = g_reveal_dir / "Downloads";
  fs::create_directories(folder);
  const fs::path file = folder / "Rechnung 7.pdf";
  std::ofstream(file) << "%PDF";
  const std::string uri = "file://" + folder.string() + "/Rechnung%207.pdf";
  const fs::path shown_log = g_reveal_dir / "shown", opened_log = g_reveal_dir / "opened";

  struct Case {
    const char* name;
    const char* file_manager;  // its mode, or none on the bus
    qdx::shell::Json answer;
    double min_s;              // the answer waits for the reply or the time limit
    bool folder_opened;
  } cases[] = {
      // Answered from the reply: "ok" before the 2 s limit's error.
      {"the file manager answers after 1.2 s", "late:1.2", {{"ok", nullptr}}, 1.1, false},
      {"the file manager never answers", "never", {{"error", "Der Dateimanager antwortet nicht"}}, 1.9, false},
      {"no file manager", nullptr, {{"ok", nullptr}}, 0, true},
  };
  for (const auto& c : cases) {
    fs::remove(shown_log);
    fs::remove(opened_log);
    pid_t fm = -1;
    if (c.file_manager) {
      fm = qdx::test::start_child(
          {std::string(QDX_TEST_PEERS) + "/fake_file_manager.py", c.file_manager, shown_log.string()},
          {{"DBUS_SESSION_BUS_ADDRESS", g_reveal_bus->address()}});
      for (int i = 0; i < 300 && !g_reveal_bus->has_owner("org.freedesktop.FileManager1"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Outcome o = reveal_from_page(file);
    qdx::test::stop_child(fm);
    for (int i = 0; i < 300 && g_reveal_bus->has_owner("org.freedesktop.FileManager1"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(o.answer, c.answer) << c.name;
    EXPECT_GE(o.seconds, c.min_s) << c.name;
    // Counted, not timed: a busy machine slows the ticks down, while a call
    // that holds the loop lets none run during a wait of over a second.
    if (c.file_manager) EXPECT_GE(o.ticks, 5) << c.name << ": the GUI loop stood still";
    if (c.file_manager) {
      EXPECT_EQ(qdx::test::read_text(shown_log), "shown " + uri + "\n") << c.name;
    }
    // The recorder runs detached: give it the time a launch takes.
    if (c.folder_opened) {
      for (int i = 0; i < 100 && qdx::test::read_text(opened_log).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(qdx::test::read_text(opened_log), c.folder_opened ? folder.string() + "\n" : "") << c.name;
  }
}

}  // namespace
