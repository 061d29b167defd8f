// The local database reset with the real web view: the page's IndexedDB
// lies in the application data folder (mode 0700), the command leaves its
// marker, and the next start of the program moves the database into the
// backup folder before its page opens it again.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "config/app_context.h"
#include "gui/page_driver.h"
#include "shell/shell.h"
#include "support/file_setup.h"
#include "support/private_bus.h"

namespace fs = std::filesystem;

namespace {

fs::path g_reset_root;

// The whole process gets a home of its own before the shell reads it.
[[maybe_unused]] const bool kResetHome = qdx::test::before_file_tests(__FILE__, [] {
  char tmpl[] = "/tmp/qdx-dbreset-XXXXXX";
  g_reset_root = ::mkdtemp(tmpl);
  for (const char* sub : {"home", "data", "cache", "config"}) fs::create_directories(g_reset_root / sub);
  ::setenv("HOME", (g_reset_root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g_reset_root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (g_reset_root / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_reset_root / "config").c_str(), 1);
});

// The folders the reset moves: "databases/indexeddb" and
// "storage/*/*/IndexedDB" in the application data folder.
std::vector<fs::path> indexeddb_folders_in(const fs::path& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_directory(data / "databases" / "indexeddb", ec)) out.push_back(data / "databases" / "indexeddb");
  for (fs::directory_iterator a(data / "storage", ec), end; !ec && a != end; a.increment(ec))
    for (fs::directory_iterator b(a->path(), ec); !ec && b != end; b.increment(ec))
      if (fs::is_directory(b->path() / "IndexedDB", ec)) out.push_back(b->path() / "IndexedDB");
  return out;
}

TEST(LocalDatabaseReset, PageDatabaseMovesToTheBackupAtTheNextStart) {
  const fs::path data = g_reset_root / "data" / "app.quendarimox.desktop";
  qdx::shell::Json stored, reset;

  qdx::shell::Builder builder;
  builder.invoke_handler([](qdx::shell::Invocation& inv) { return qdx::dispatch_command(inv); });
  builder.setup([](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    auto w = qdx::shell::WindowBuilder("main", "index.html?w=main").build(app);
    if (!w.ok()) return qdx::err(w.error());
    return qdx::Unit{};
  });
  auto built = builder.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
  ASSERT_TRUE(built.ok()) << built.error();
  auto application = std::move(built.value());
  int code = application->run([&](qdx::shell::App& app, qdx::shell::RunEvent ev) {
    if (ev != qdx::shell::RunEvent::Ready) return;
    app.run_on_gui([&] {
      WebKitWebView* view = qdx::test::view_with_uri_part("w=main");
      if (view && qdx::test::wait_for_bridge(view)) {
        stored = qdx::test::run_in_page(view, R"JS(
          const db = await new Promise((ok, fail) => {
            const r = indexedDB.open('mail', 1);
            r.onupgradeneeded = () => r.result.createObjectStore('messages', {keyPath: 'id'});
            r.onsuccess = () => ok(r.result);
            r.onerror = () => fail(r.error);
          });
          await new Promise((ok, fail) => {
            const t = db.transaction('messages', 'readwrite');
            t.objectStore('messages').put({id: 1, subject: 'Grüße'});
            t.oncomplete = ok;
            t.onerror = () => fail(t.error);
          });
          db.close();
          return 'stored';
        )JS", nullptr);
        reset = qdx::test::run_in_page(view, "return await window.__QDX__.invoke('reset_local_database');", nullptr);
      }
      app.exit(0);
    });
  });
  ASSERT_EQ(code, 0);
  ASSERT_EQ(stored, "stored") << stored.dump();
  EXPECT_EQ(reset, nullptr) << reset.dump();
  EXPECT_TRUE(fs::exists(data / "datenbank-zuruecksetzen"));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The web view may write its files a moment after the page was told.
  std::vector<fs::path> before;
  for (int i = 0; i < 100 && (before = indexeddb_folders_in(data)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(before.size(), 1u) << "the page's IndexedDB is not in the application data folder";

  // The next start of the program does the reset before its page exists.
  pid_t pid = qdx::test::start_child({QDX_BIN_PATH});
  ASSERT_GT(pid, 0);
  const fs::path backup = data / "Datenbank-Sicherung" / "0" / "IndexedDB";
  bool moved = false;
  for (int i = 0; i < 400 && !moved; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    moved = fs::is_directory(backup);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(moved) << "no backup of the database after the next start";
  EXPECT_FALSE(fs::exists(before.front())) << before.front();
  EXPECT_FALSE(fs::exists(data / "datenbank-zuruecksetzen"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::error_code ec;
  fs::remove_all(g_reset_root, ec);
}

}  // namespace
