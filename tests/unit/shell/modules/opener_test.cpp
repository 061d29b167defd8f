// The opener through GIO for real: temporary XDG folders with a recorder
// program set as the default for the URL schemes, folders and text files,
// a private session bus, and a file manager on it that records ShowItems.
#include "shell/modules/opener.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_text.h"

#include "shell/desktop_services.h"
#include "unit/shell/modules/module_call.h"

namespace fs = std::filesystem;
using qdx::test::call;
using qdx::test::error_text;
using qdx::shell::Answer;
using qdx::shell::Json;

namespace {

using qdx::test::read_text;

// Everything GIO reads is set up before its first use in this process.
struct Desktop {
  // Temporary folder holding the data and config folders, the recorder script and the files the
  // tests open. The destructor deletes it.
  fs::path root;
  // The recorder appends one line per launch. The file does not exist until the first launch.
  fs::path launched;
  // Stays at -1 when no daemon was forked, and a failed fork gives -1 as well.
  pid_t bus_pid = -1;
  // Result of start_bus(), which Opener::SetUp checks before a test goes on.
  bool ok = false;

  // Script, desktop entry and defaults are written first, then the environment is set, and the bus
  // starts last so that the forked daemon inherits that environment.
  Desktop() {
    char tmpl[] = "/tmp/qdx-opener-XXXXXX";
    root = ::mkdtemp(tmpl);
    launched = root / "launched";
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    fs::path script = root / "record.sh";
    // The doubled backslash leaves \n for the shell's printf to turn into a line end. The first
    // argument is written as one line, exactly as it was handed over.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << launched.string() << "'\n";
    // The desktop entry's Exec line names the script directly, so it needs the execute bit.
    fs::permissions(script, fs::perms::owner_all);
    // The entry declares the types it can handle, and %u hands it one URL or file per launch.
    // mimeapps.list below then makes it the default for those same types.
    std::ofstream(root / "data" / "applications" / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;"
           "x-scheme-handler/tel;inode/directory;text/plain;\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
           "x-scheme-handler/http=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\n"
           "x-scheme-handler/tel=recorder.desktop\ninode/directory=recorder.desktop\ntext/plain=recorder.desktop\n";
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DISPLAY");
    ::setenv("GIO_USE_VFS", "local", 1);
    ok = start_bus();
  }
  // The object is a function-local static, so this runs at normal process exit. The check on
  // bus_pid matters: kill() with -1 would signal every process this user may signal. waitpid then
  // reaps the daemon.
  ~Desktop() {
    if (bus_pid > 0) {
      ::kill(bus_pid, SIGTERM);
      ::waitpid(bus_pid, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Starts dbus-daemon with its standard output on a pipe and waits for the address line. The
  // parent closes its write end, so if the daemon ends without printing, the read sees the end of
  // the pipe instead of blocking.
  bool start_bus() {
    int out[2];
    if (::pipe(out) != 0) return false;
    bus_pid = ::fork();
    if (bus_pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Read byte by byte up to the line end, which leaves anything after the address unread.
    std::string addr;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') addr += c;
    ::close(out[0]);
    // A failed exec ends the child with 127 and closes the pipe, which leaves the address empty.
    // bus_pid is still set then, so the destructor reaps that child.
    if (addr.empty()) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    return true;
  }
  // The recorder runs detached; wait for its line (a hang guard only).
  std::vector<std::string> launches(std::size_t at_least) {
    // 200 rounds of 50 ms wait for about ten seconds at the longest.
    for (int i = 0; i < 200; ++i) {
      auto text = read_text(launched);
      std::vector<std::string> lines;
      std::size_t pos = 0;
      while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        // For a last line without a line end nl is npos, and substr cuts the huge length down to
        // what is left. "a\nb" gives "a" from position 0, then "b" from position 2, and the
        // position moves to the end.
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
      }
      // May return more lines than asked for, so callers that need an exact number compare the
      // size or the whole list.
      if (lines.size() >= at_least) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After the wait an empty list comes back, which fails the caller's comparison instead of
    // hanging the test.
    return {};
  }
};

// Built on the first call and shared by the tests of this process, which is why SetUp deletes the
// recorder's file between them.
Desktop& desktop() {
  static Desktop d;
  return d;
}

// org.freedesktop.FileManager1 on its own connection and thread.
class FileManager {
 public:
  // Blocks until run() has reported through the promise. When it returns, the outcome is settled
  // and ok() needs no lock.
  FileManager() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    ok_ = started.get();
  }
  // The quit is handed to the loop's own context rather than called from this thread. The join
  // then waits until run() has closed the connection, so the bus name is free once the destructor
  // returns.
  ~FileManager() {
    if (ctx_) g_main_context_invoke(ctx_, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return FALSE; }, loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  // Returns a copy taken under the lock, because on_call appends from the other thread.
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* fm = static_cast<FileManager*>(self);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* it = nullptr;
      const gchar* startup = nullptr;
      // "as" yields a new iterator that has to be freed. "&s" only borrows text from params, so
      // the URIs are copied into shown_ while params is still alive.
      g_variant_get(params, "(as&s)", &it, &startup);
      const gchar* uri;
      std::lock_guard lock(fm->mu_);
      while (g_variant_iter_next(it, "&s", &uri)) fm->shown_.emplace_back(uri);
      g_variant_iter_free(it);
    }
    // Replies after the URIs are stored, so a caller that waited for the reply finds them in
    // shown(). The method declares no return values, hence the null body.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  // Thread body: connect, register the object, request the name, report, serve until told to quit,
  // clean up. The promise is set on failure too, since the constructor would otherwise wait
  // forever.
  void run(std::promise<bool>& ready) {
    ctx_ = g_main_context_new();
    // Has to come before the object is registered: GDBus delivers method calls to the context that
    // is the thread's default at that moment.
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* e = nullptr;
    // Finds the private bus through DBUS_SESSION_BUS_ADDRESS, which start_bus() has set. The
    // connection opened from the address is not the process-wide shared one, so closing it below
    // leaves that one alone.
    gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    GDBusConnection* c = addr ? g_dbus_connection_new_for_address_sync(
                                    addr,
                                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, nullptr, &e)
                              : nullptr;
    g_free(addr);
    bool ok = c != nullptr;
    // The argument types here have to agree with the "(as&s)" that on_call unpacks.
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vt = {on_call, nullptr, nullptr, {}};
    if (ok)
      ok = g_dbus_connection_register_object(c, "/org/freedesktop/FileManager1", info->interfaces[0], &vt, this,
                                             nullptr, nullptr) > 0;
    // The name is requested after the object is registered, so a client that finds the name also
    // finds the object behind it.
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      ok = r != nullptr;
      if (r) g_variant_unref(r);
    }
    if (e) g_error_free(e);
    // Reported after the name request, so a test may reveal a file as soon as the constructor
    // returns.
    ready.set_value(ok);
    // Blocks until the destructor quits the loop. After a failed start it is skipped and the
    // cleanup below runs at once.
    if (ok) g_main_loop_run(loop_);
    // Closing the connection makes the bus drop the name, which the second half of the reveal test
    // relies on.
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
  }

  std::thread thread_;
  // Written by the thread before it sets the promise and read by the destructor afterwards, so the
  // promise orders the two accesses.
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
  // Guards shown_, which the bus thread fills and the test thread reads.
  std::mutex mu_;
  std::vector<std::string> shown_;
};

class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop().ok) << "no private session bus: dbus-daemon did not start (tools/install-deps.sh installs dbus)";
    // Launches of an earlier test would otherwise count towards this one's expected lines.
    fs::remove(desktop().launched);
  }
  qdx::shell::ModuleHandler h = qdx::shell::modules::make_opener_module(qdx::shell::modules::OpenerLimits::standard(1.0));
  // The URL patterns open_url is called with. Commands that take a path are called without a
  // scope.
  std::vector<qdx::config::ScopeRecord> scope{qdx::test::url_scope({"https://*", "http://*", "mailto:*", "tel:*"})};
};

TEST_F(Opener, UrlsOfTheScopeGoToTheDefaultHandler) {
  struct Case {
    const char* url;
    const char* error_start;  // null: launched
  };
  const std::vector<Case> cases = {
      {"javascript:alert(1)", "URL nicht erlaubt"},
      {"file:///etc/passwd", "URL nicht erlaubt"},
      {"smb://server/freigabe", "URL nicht erlaubt"},
      {"https://user:pw@example.com/", "URL ungültig"},
      {"https://example.com/a?b=c", nullptr},
      {"mailto:alice@example.test?subject=Hallo", nullptr},
      {"tel:+4930123456", nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    Answer a = call(h, "open_url", {{"url", c.url}}, scope);
    if (c.error_start) {
      EXPECT_TRUE(error_text(a).starts_with(c.error_start)) << c.url << ": " << a.value.dump();
    } else {
      EXPECT_EQ(a.kind, Answer::Kind::Ok) << c.url << ": " << a.value.dump();
      expected.push_back(c.url);
      // One at a time, so the recorder's lines keep the order.
      desktop().launches(expected.size());
    }
  }
  // Compares the whole list, so a refused URL that had reached the recorder would show up as an
  // extra or shifted line.
  EXPECT_EQ(desktop().launches(expected.size()), expected);
  // The same kind of address that was launched above is refused once the scope is empty.
  EXPECT_TRUE(error_text(call(h, "open_url", {{"url", "https://example.com/"}}, {})).starts_with("URL nicht erlaubt"));
}

TEST_F(Opener, OpenPathAndRevealThroughTheFileManagerOrTheFolder) {
  // The space in the name shows how each way hands the path on: plain to the recorder, as %20 in
  // the file manager's URI.
  fs::path file = desktop().root / "Bericht 1.txt";
  std::ofstream(file) << "Text";
  ASSERT_EQ(qdx::shell::open_path(file.string()).ok(), true);
  auto lines = desktop().launches(1);
  ASSERT_EQ(lines.size(), 1u);
  // GIO hands a local file to %u as its path.
  EXPECT_EQ(lines[0], file.string());

  // A relative path is turned down for its form, a missing absolute one by the lookup of the file.
  EXPECT_TRUE(qdx::shell::open_path("relativ.txt").error().starts_with("Pfad nicht absolut"));
  EXPECT_TRUE(error_text(call(h, "open_path", {{"path", (desktop().root / "fehlt").string()}}))
                  .starts_with("Datei nicht gefunden"));

  {
    // The block limits the file manager's life. At its end the name leaves the bus, and the next
    // reveal has to take the other way.
    FileManager fm;
    ASSERT_TRUE(fm.ok());
    ASSERT_EQ(call(h, "reveal_item_in_dir", {{"path", file.string()}}).kind, Answer::Kind::Ok);
    EXPECT_EQ(fm.shown(), std::vector<std::string>{"file://" + desktop().root.string() + "/Bericht%201.txt"});
  }
  // Without a file manager on the bus the folder opens instead.
  ASSERT_TRUE(qdx::shell::reveal_item_in_dir(file.string()).ok());
  // Two lines: the file opened at the start and the folder opened now. The reveal through the file
  // manager added none.
  lines = desktop().launches(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], desktop().root.string());
}

}  // namespace
