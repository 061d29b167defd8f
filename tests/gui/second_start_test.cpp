// Later starts of the built program hand their request to this process,
// which holds the instance as the running program does; the later start is
// a real process of the program and ends after the hand-over.
#include <gtest/gtest.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/launch/launch.h"
#include "config/app_context.h"
#include "shell/shell.h"

namespace qdx::app::launch {
namespace {
namespace fs = std::filesystem;

class SecondStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(QDX_BIN_PATH, X_OK), 0) << QDX_BIN_PATH << " not built";
    char tmpl[] = "/tmp/qdx-second-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    qdx::shell::Builder b;
    b.single_instance([this](std::vector<std::string> args, std::string cwd) {
       if (app) forward_launch_request(*app, args, cwd);
       ++forwards;
     }).manage<Pending>();
    auto built = b.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
    ASSERT_TRUE(built.ok()) << built.error();
    application = std::move(built.value());
    app = application->handle();
  }
  void TearDown() override {
    application.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }
  // Runs the program with args in cwd; its exit status once it ended.
  int start(std::vector<std::string> args, const fs::path& cwd) {
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> a{const_cast<char*>(QDX_BIN_PATH)};
      for (auto& s : args) a.push_back(s.data());
      a.push_back(nullptr);
      execv(QDX_BIN_PATH, a.data());
      _exit(127);
    }
    int status = -1;
    gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      g_usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
  }
  fs::path dir;
  std::unique_ptr<qdx::shell::Application> application;
  std::shared_ptr<qdx::shell::App> app;
  int forwards = 0;
};

TEST_F(SecondStart, RequestsMergeIntoThePendingOne) {
  std::ofstream(dir / "a.eml") << "a";
  std::ofstream(dir / "b.ics") << "b";
  ASSERT_EQ(start({"mailto:eins@example.test", "a.eml", "b.ics"}, dir), 0);
  ASSERT_EQ(start({"mailto:zwei@example.test", (dir / "a.eml").string(), "--neu=termin"}, dir), 0);
  // A start without a request only brings the window forward.
  ASSERT_EQ(start({"--minimized"}, dir), 0);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(forwards, 3);
  auto taken = take_pending(*app);
  EXPECT_EQ(taken["mailto"], "mailto:zwei@example.test");
  EXPECT_EQ(taken["files"], OrderedJson::array({"a.eml", "b.ics"})) << "relative to the later start's folder, once each";
  EXPECT_EQ(taken["action"], "termin");
  auto p = app->state().get<Pending>();
  std::lock_guard lock(p->taken_mu);
  ASSERT_EQ(p->taken_files.size(), 2u);
  EXPECT_EQ(p->taken_files[0], dir / "a.eml");
}

}  // namespace
}  // namespace qdx::app::launch
