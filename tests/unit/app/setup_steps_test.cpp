#include "app/setup_steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_app.h"

namespace {

namespace fs = std::filesystem;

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
    const char* old = std::getenv(v);
    saved.emplace_back(v, old ? old : "");
  }
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("PATH", (root / "bin").c_str(), 1);
  ::unsetenv("APPIMAGE");

  qdx::test::FakeApp app;
  std::vector<std::pair<std::string, mode_t>> started;
  std::vector<std::function<void()>> work;
  qdx::app::prepare_before_main(app, {"torvik-mail"}, [&](std::string_view what, std::function<void()> w) {
    started.emplace_back(std::string(what), mode_of(data_dir));
    work.push_back(std::move(w));
  });
  EXPECT_EQ(started, (std::vector<std::pair<std::string, mode_t>>{{"drag_out", 0755}, {"desktop_integration", 0700}}));
  // The second thread's work is the desktop integration.
  ASSERT_EQ(work.size(), 2u);
  work[1]();
  EXPECT_TRUE(fs::exists(root / "data/kio/servicemenus/quendarimox-senden.desktop"));

  for (auto& [k, v] : saved) v.empty() ? ::unsetenv(k.c_str()) : ::setenv(k.c_str(), v.c_str(), 1);
  fs::remove_all(root);
}

}  // namespace
