// Drag-out and clipboard copy in the real shell on Xvfb with openbox: xdotool
// drags staged files from the main window onto a GTK drop target of the
// tests' own, and xclip reads what the clipboard offers. The cache folder's
// name holds a byte that is no UTF-8, so every URI must carry it encoded.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "config/app_context.h"
#include "gui/page_driver.h"
#include "shell/shell.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using qdx::test::wait_until;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a tool while the loop keeps serving (xclip asks this process for the
// data); its standard output, or "<failed>".
std::string run_tool(std::vector<std::string> args) {
  struct Run {
    bool done = false;
    std::string out = "<failed>";
  };
  std::vector<const gchar*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* p = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!p) {
    ADD_FAILURE() << args[0] << ": " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return "<failed>";
  }
  auto run = std::make_shared<Run>();
  auto* keep = new std::shared_ptr<Run>(run);
  g_subprocess_communicate_async(
      p, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Run>> r(static_cast<std::shared_ptr<Run>*>(data));
        GBytes* out = nullptr;
        if (g_subprocess_communicate_finish(G_SUBPROCESS(src), res, &out, nullptr, nullptr) &&
            g_subprocess_get_if_exited(G_SUBPROCESS(src)) && g_subprocess_get_exit_status(G_SUBPROCESS(src)) == 0) {
          gsize n = 0;
          const char* d = out ? static_cast<const char*>(g_bytes_get_data(out, &n)) : nullptr;
          (*r)->out.assign(d ? d : "", n);
        }
        if (out) g_bytes_unref(out);
        (*r)->done = true;
      },
      keep);
  if (!wait_until([&] { return run->done; }, 10000)) {
    g_subprocess_force_exit(p);
    wait_until([&] { return run->done; });
  }
  g_object_unref(p);
  return run->out;
}

struct Place {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

Place main_window_place() {
  Place p;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (!qdx::test::view_of(GTK_WIDGET(l->data))) continue;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(l->data));
    if (!gw) continue;
    gdk_window_get_origin(gw, &p.x, &p.y);
    p.w = gdk_window_get_width(gw);
    p.h = gdk_window_get_height(gw);
  }
  g_list_free(all);
  return p;
}

class DragOut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_find_program_in_path("openbox")) << "openbox is not installed (tools/install-deps.sh installs it)";
    for (const char* tool : {"xdotool", "xclip"})
      ASSERT_TRUE(g_find_program_in_path(tool)) << tool << " is not installed (tools/install-deps.sh installs it)";
    if (const char* parents = std::getenv("QDX_COPY_AND_END")) {
      cache_ = parents;
      ::setenv("XDG_CACHE_HOME", parents, 1);
      return;
    }
    std::string t = (fs::temp_directory_path() / "qdx-dragout-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    cache_ = root_ / "c\xff";
    ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    spawn({"openbox", "--sm-disable"});
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }
  void spawn(std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
  }

  // Steps on the GUI thread with the main window's view, which may call
  // every command of the program.
  void run_app(std::function<void(WebKitWebView*)> steps) {
    qdx::shell::Builder builder;
    builder.invoke_handler([](qdx::shell::Invocation& inv) { return qdx::dispatch_command(inv); });
    builder.setup([](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
      qdx::shell::WindowBuilder b("main", "index.html?w=main");
      b.inner_size(400, 300);
      if (auto w = b.build(app); !w.ok()) return qdx::err(w.error());
      return qdx::Unit{};
    });
    auto built = builder.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
    ASSERT_TRUE(built.ok()) << built.error();
    auto application = std::move(built.value());
    int code = application->run([&](qdx::shell::App& app, qdx::shell::RunEvent ev) {
      if (ev != qdx::shell::RunEvent::Ready) return;
      app.run_on_gui([&app, &steps] {
        WebKitWebView* view = qdx::test::view_with_uri_part("w=main");
        EXPECT_TRUE(view && qdx::test::wait_for_bridge(view));
        if (view) steps(view);
        app.exit(0);
      });
    });
    EXPECT_EQ(code, 0);
  }

  static Json raw_call(WebKitWebView* view, const std::string& cmd, const std::string& name) {
    return qdx::test::run_in_page(view, R"(
      try {
        const body = new TextEncoder().encode('Inhalt ' + arg.name);
        return {ok: await window.__QDX__.invoke(arg.cmd, body,
                                                {headers: {'x-file-name': encodeURIComponent(arg.name)}})};
      } catch (e) { return {err: e}; })",
                                  Json{{"cmd", cmd}, {"name", name}});
  }

  // Holds the button on the main window, starts the drag from the page,
  // moves to (x, y) and lets go there; the page's answer.
  Json drag_to(WebKitWebView* view, const Json& args, int x, int y, bool over_target) {
    Place from = main_window_place();
    run_tool({"xdotool", "mousemove", "--sync", std::to_string(from.cx()), std::to_string(from.cy())});
    run_tool({"xdotool", "mousedown", "1"});
    qdx::test::pump(200);
    Json started = qdx::test::run_in_page(view, R"(
      window.__drag = window.__QDX__.invoke('drag_start', arg).then(r => ({ok: r}), e => ({err: e}));
      return true;)",
                                          args);
    EXPECT_EQ(started, true);
    // The drag holds the pointer once it has begun.
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    EXPECT_TRUE(wait_until([&] { return gdk_display_device_is_grabbed(display, pointer); }));
    fs::remove(root_ / "drop.motion");
    run_tool({"xdotool", "mousemove", std::to_string(x - 20), std::to_string(y - 20)});
    qdx::test::pump(100);
    run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    // Over the target, its answer to the motion must be back before the
    // release; elsewhere there is nobody to answer.
    if (over_target) {
      EXPECT_TRUE(wait_until([&] { return fs::exists(root_ / "drop.motion"); }));
    }
    qdx::test::pump(300);
    run_tool({"xdotool", "mouseup", "1"});
    return qdx::test::run_in_page(view, "return await window.__drag;", nullptr, 15000);
  }

  std::string staging_uri() const {
    std::string uri = "file://";
    for (unsigned char c : (cache_ / "quendarimox.app" / "quendarimox-ziehen").string()) {
      if (c == 0xff) uri += "%FF";
      else uri += char(c);
    }
    return uri;
  }

  fs::path root_, cache_;
  std::vector<pid_t> children_;
};

TEST_F(DragOut, DropsStagedFilesOnATargetAndCancelsOverNothing) {
  spawn({QDX_DROP_TARGET, (root_ / "ready").string(), (root_ / "drop").string()});
  run_app([&](WebKitWebView* view) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(root_ / "ready"); }, 10000)) << "the drop target did not show";
    Place target;
    std::istringstream(read_file(root_ / "ready")) >> target.x >> target.y >> target.w >> target.h;
    ASSERT_GT(target.w, 0);

    Json a = raw_call(view, "drag_stage", "Bericht März.pdf"), b = raw_call(view, "drag_stage", "b.txt");
    ASSERT_TRUE(a.contains("ok") && b.contains("ok")) << a << b;
    std::string ida = a["ok"], idb = b["ok"];

    Json dropped = drag_to(view, {{"ids", {ida, idb}}}, target.cx(), target.cy(), true);
    EXPECT_EQ(dropped, Json({{"ok", "dropped"}}));
    ASSERT_TRUE(wait_until([&] { return fs::exists(root_ / "drop"); }));
    EXPECT_EQ(read_file(root_ / "drop"), "actions " + std::to_string(GDK_ACTION_COPY) + "\n" + staging_uri() + "/" +
                                             ida + "/Bericht%20M%C3%A4rz.pdf\n" + staging_uri() + "/" + idb +
                                             "/b.txt\n");
    // The URI names the file, byte for byte.
    gchar* path = g_filename_from_uri((staging_uri() + "/" + idb + "/b.txt").c_str(), nullptr, nullptr);
    ASSERT_TRUE(path);
    EXPECT_EQ(read_file(path), "Inhalt b.txt");
    g_free(path);

    // Let go over the bare desktop, with a preview that is no PNG.
    fs::remove(root_ / "drop");
    Json jpeg = Json::array({0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0});
    Json cancelled = drag_to(view, {{"ids", {idb}}, {"preview", jpeg}}, 1270, 890, false);
    EXPECT_EQ(cancelled, Json({{"ok", "cancel"}}));
    EXPECT_FALSE(fs::exists(root_ / "drop"));
  });
}

TEST_F(DragOut, ClipboardOffersTheCopiedFileInThreeForms) {
  run_app([&](WebKitWebView* view) {
    Json r = raw_call(view, "copy_attachment_file", "Bericht März.pdf");
    ASSERT_EQ(r, Json({{"ok", nullptr}}));
    std::string targets = run_tool({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
    for (const char* t : {"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING"})
      EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;

    std::string uri = run_tool({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"});
    EXPECT_TRUE(uri.starts_with(staging_uri() + "/")) << uri;
    EXPECT_TRUE(uri.ends_with("/Bericht%20M%C3%A4rz.pdf")) << uri;
    EXPECT_EQ(run_tool({"xclip", "-o", "-selection", "clipboard", "-t", "x-special/gnome-copied-files"}),
              "copy\n" + uri);
    EXPECT_EQ(run_tool({"xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list"}), uri + "\r\n");
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    ASSERT_TRUE(path) << uri;
    EXPECT_EQ(read_file(path), "Inhalt Bericht März.pdf");
    g_free(path);

    // A blocked type is refused and the offer stays.
    Json again = raw_call(view, "copy_attachment_file", "setup.exe");
    EXPECT_EQ(again, Json({{"err", "blocked"}}));
    EXPECT_EQ(run_tool({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}), uri);
  });
}

// The program's end takes its clipboard offer with it unless a clipboard
// manager was asked to keep it, and the end must not wait long for the
// manager: the copy runs in a child process that ends, and notes the
// monotonic clock (one for all processes) when it asks to end.
class ClipboardEnd : public DragOut {
 protected:
  static constexpr const char* kEndAsked = "end-asked";

  // An attachment through the program's command, or text of the page
  // through the web view's own copy.
  void copy_and_end(bool page_text = false) {
    run_app([&](WebKitWebView* view) {
      if (page_text) {
        qdx::test::run_in_page(view, R"(
          document.body.textContent = 'Grüße aus der Mail';
          window.getSelection().selectAllChildren(document.body);
          return true;)", nullptr);
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
        EXPECT_TRUE(wait_until([] { return gdk_selection_owner_get(GDK_SELECTION_CLIPBOARD) != nullptr; }));
      } else {
        EXPECT_EQ(raw_call(view, "copy_attachment_file", "Bericht März.pdf"), Json({{"ok", nullptr}}));
      }
      std::ofstream(cache_ / kEndAsked) << std::chrono::steady_clock::now().time_since_epoch().count();
    });
  }

  void start_clipman() {
    // xfce4-clipman takes every form at once but never answers the request
    // to keep them.
    ASSERT_TRUE(g_find_program_in_path("xfce4-clipman")) << "xfce4-clipman is not installed (tools/install-deps.sh)";
    spawn({"xfce4-clipman"});
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(
        wait_until([] { return gdk_display_supports_clipboard_persistence(gdk_display_get_default()); }, 10000))
        << "the clipboard manager did not start";
  }

  // Seconds from the child's request to end until it ended. pump: whether
  // this process serves its display meanwhile.
  double seconds_to_end(const char* test, bool pump) {
    pid_t pid = qdx::test::rerun_self("QDX_COPY_AND_END", cache_.c_str(), std::string("ClipboardEnd.") + test);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    // Bounded: a child that hangs must fail the test, not stall the run.
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < 90000 && !ended; waited += 20) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (ended) break;
      if (pump)
        qdx::test::pump(20);
      else
        ::usleep(20000);
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the copying run did not end within 90 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copying run failed; its output is above";
    long long asked = 0;
    std::istringstream(read_file(cache_ / kEndAsked)) >> asked;
    if (!ended || asked == 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::duration(now - asked)).count();
  }
};

// GTK's own wait for a manager is 10 s; the bound leaves room for a busy
// machine, the program's end itself takes a fraction of a second.
constexpr double kPromptEnd = 5.0;

TEST_F(ClipboardEnd, ManagerKeepsTheCopyAndTheEndIsPrompt) {
  if (std::getenv("QDX_COPY_AND_END")) return copy_and_end();
  start_clipman();
  const double took = seconds_to_end("ManagerKeepsTheCopyAndTheEndIsPrompt", true);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, kPromptEnd);
  std::string uri;
  EXPECT_TRUE(wait_until([&] {
    uri = run_tool({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"});
    return uri.starts_with(staging_uri() + "/");
  })) << uri;
  EXPECT_TRUE(uri.ends_with("/Bericht%20M%C3%A4rz.pdf")) << uri;
  EXPECT_EQ(run_tool({"xclip", "-o", "-selection", "clipboard", "-t", "x-special/gnome-copied-files"}),
            "copy\n" + uri);
}

// GTK itself stores the web view's copies when its loop ends.
TEST_F(ClipboardEnd, ManagerKeepsPageTextAndTheEndIsPrompt) {
  if (std::getenv("QDX_COPY_AND_END")) return copy_and_end(true);
  start_clipman();
  const double took = seconds_to_end("ManagerKeepsPageTextAndTheEndIsPrompt", true);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, kPromptEnd);
  EXPECT_EQ(run_tool({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}), "Grüße aus der Mail");
}

TEST_F(ClipboardEnd, SilentManagerDoesNotHoldUpTheEnd) {
  if (std::getenv("QDX_COPY_AND_END")) return copy_and_end();
  // This process owns the manager's selection and, blocked waiting for the
  // child, neither answers nor takes anything.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* manager = gtk_invisible_new();
  gtk_widget_realize(manager);
  ASSERT_TRUE(gtk_selection_owner_set(manager, gdk_atom_intern_static_string("CLIPBOARD_MANAGER"), GDK_CURRENT_TIME));

  const double took = seconds_to_end("SilentManagerDoesNotHoldUpTheEnd", false);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, kPromptEnd);
  gtk_widget_destroy(manager);
}

}  // namespace
