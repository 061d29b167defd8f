/*
 * Checks the order of start-up work without starting any thread: the code under test hands each
 * piece of background work, with a name, to a callback that records the request and keeps the
 * work. The first test calls prepare_before_main on a temporary home and then runs the collected
 * work by hand. The second calls finish_main_window, where the fake window, the refusing tray port
 * and the start callback append to one shared log, so one comparison proves the order across all
 * three. Both tests change the process environment and put it back in their last lines.
 */
#include "app/setup_steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/tray/background.h"
#include "shell/api/app.h"
#include "support/fake_app.h"

namespace {

namespace fs = std::filesystem;

// The mask drops the file type and the special bits, so the result compares directly with 0755. A
// failed stat gives 0, which matches neither mode the test expects.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(SetupSteps, ThreadsStartInOrderAfterTheModeChange) {
  fs::path root = fs::temp_directory_path() / ("qdx-setup-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path data_dir = root / "data/app.quendarimox.desktop";
  fs::create_directories(data_dir);
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin/dolphin") << "";
  ::chmod(data_dir.c_str(), 0755);
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "PATH", "APPIMAGE"}) {
    // An unset variable is stored as an empty string, and the restore loop takes empty to mean
    // unset.
    const char* old = std::getenv(v);
    saved.emplace_back(v, old ? old : "");
  }
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("PATH", (root / "bin").c_str(), 1);
  ::unsetenv("APPIMAGE");

  // Staged drag-out entries: the start-up prune keeps only the last 10 minutes.
  const fs::path drag_out = root / "cache/quendarimox.app/quendarimox-ziehen";
  auto staged = [&](std::chrono::seconds age) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  (std::chrono::system_clock::now() - age).time_since_epoch()).count();
    // The entry's time is in its name, as nanoseconds since the epoch in hexadecimal. Both folders
    // are created just now, so the file system's own times cannot tell them apart.
    fs::path p = drag_out / (fmt::format("{:x}", ns) + "-0a3f9b12");
    fs::create_directories(p);
    return p;
  };
  const fs::path fresh = staged(std::chrono::seconds(60)), stale = staged(std::chrono::minutes(11));

  qdx::test::FakeApp app;
  std::vector<std::pair<std::string, mode_t>> started;
  std::vector<std::function<void()>> work;
  // The mode is read inside the callback, at the moment of each start request. Reading it after
  // the call would show only the final mode and prove no order.
  qdx::app::prepare_before_main(app, {"torvik-mail"}, [&](std::string_view what, std::function<void()> w) {
    started.emplace_back(std::string(what), mode_of(data_dir));
    work.push_back(std::move(w));
  });
  // The folder still has 0755 when drag_out is requested and 0700 when desktop_integration is, so
  // the change falls between the two.
  EXPECT_EQ(started, (std::vector<std::pair<std::string, mode_t>>{{"drag_out", 0755}, {"desktop_integration", 0700}}));
  ASSERT_EQ(work.size(), 2u);
  // Called on the test's own thread, so the prune has finished before the folders are checked.
  work[0]();
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(stale));
  // The second thread's work is the desktop integration.
  work[1]();
  EXPECT_TRUE(fs::exists(root / "data/kio/servicemenus/quendarimox-senden.desktop"));

  for (auto& [k, v] : saved) v.empty() ? ::unsetenv(k.c_str()) : ::setenv(k.c_str(), v.c_str(), 1);
  fs::remove_all(root);
}

// Steps of the main window and the tray, written into one log.
using Log = std::vector<std::string>;

class LoggingWindow : public qdx::test::FakeWindow {
 public:
  explicit LoggingWindow(Log& log) : log_(log) {}
  void set_spellcheck(bool enabled, std::vector<std::string> languages) override {
    // front() needs a non-empty list. Only the first language is logged, so fallbacks after it do
    // not affect the expected log.
    log_.push_back("spellcheck " + std::string(enabled ? "on " : "off ") + languages.front());
  }
  void allow_audio_capture() override { log_.push_back("audio"); }

 private:
  Log& log_;
};

// Refuses the first menu item, so the tray's error is seen too.
class RefusingPort : public qdx::app::tray::Port {
 public:
  explicit RefusingPort(Log& log) : log_(log) {}
  qdx::Result<std::shared_ptr<qdx::app::tray::Item>, std::string> item(std::string id, std::string) override {
    // Logged before the refusal, so the attempt shows in the log although no item comes of it.
    log_.push_back("tray " + id);
    return qdx::err(std::string("kein Menü"));
  }
  qdx::Result<std::shared_ptr<qdx::app::tray::Item>, std::string> separator() override {
    return qdx::err(std::string("kein Menü"));
  }
  qdx::Result<std::shared_ptr<qdx::app::tray::Menu>, std::string> menu(std::vector<std::shared_ptr<qdx::app::tray::Item>>) override {
    return qdx::err(std::string("kein Menü"));
  }
  qdx::Result<std::shared_ptr<qdx::app::tray::Icon>, std::string> icon(std::shared_ptr<qdx::app::tray::Menu>,
                                                                  std::function<void(std::string_view)>,
                                                                  std::function<void(bool)>) override {
    return qdx::err(std::string("kein Symbol"));
  }
  std::shared_ptr<qdx::app::tray::Icon> find(std::string_view) override { return nullptr; }
  void open_url(const std::string&) override {}

 private:
  Log& log_;
};

TEST(SetupSteps, WatcherStartsAfterTheLanguagesBeforeTheTray) {
  const char* old = std::getenv("LANGUAGE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("LANGUAGE", "de_DE", 1);
  Log log;
  qdx::test::FakeApp app;
  auto main = std::make_shared<LoggingWindow>(log);
  std::vector<std::function<void()>> work;
  auto done = qdx::app::finish_main_window(app, main, std::make_shared<RefusingPort>(log),
                                           [&](std::string_view what, std::function<void()> w) {
                                             log.push_back("start " + std::string(what));
                                             work.push_back(std::move(w));
                                           });
  // The single tray entry shows that building stops at the first refused item.
  EXPECT_EQ(log, (Log{"audio", "spellcheck on de_DE", "start appearance_watcher", "tray tray-open"}));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "kein Menü");
  saved ? ::setenv("LANGUAGE", saved->c_str(), 1) : ::unsetenv("LANGUAGE");
}

}  // namespace
