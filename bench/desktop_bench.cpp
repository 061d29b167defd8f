// Separate mail windows and second starts, in one process that holds the
// instance as the running program does.
//   desktop_bench PROGRAM [RUNS]   (under tests/peers/with-display.sh)
// 1. Opening a separate mail window, from the command's step on the GUI
//    thread until its page has loaded, against a second bare web view of the
//    same web context loading the same page (the WebKit floor): ratio of
//    the medians, measured alternately in one run.
// 2. A later start of PROGRAM with a request: from the spawn until its
//    request is in the pending state, and until the later process ended.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/launch/launch.h"
#include "app/windows/mail_window.h"
#include "config/app_context.h"
#include "shell/shell.h"

namespace {
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
void spin_until(const std::function<bool()>& ok) {
  auto end = Clock::now() + std::chrono::seconds(30);
  while (!ok() && Clock::now() < end) g_main_context_iteration(nullptr, TRUE);
}
WebKitWebView* view_of_title(const char* title) {
  WebKitWebView* found = nullptr;
  GList* top = gtk_window_list_toplevels();
  for (GList* l = top; l; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
  g_list_free(top);
  return found;
}
bool loaded(WebKitWebView* v) { return v && !webkit_web_view_is_loading(v) && webkit_web_view_get_uri(v); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qdx-desktop-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  std::shared_ptr<qdx::shell::App> app;
  qdx::shell::Builder b;
  bool arrived = false;
  b.single_instance([&](std::vector<std::string> args, std::string cwd) {
     if (app) qdx::app::launch::forward_launch_request(*app, args, cwd);
     arrived = true;
   }).manage<qdx::app::launch::Pending>();
  b.manage<qdx::app::windows::WindowStateStore>([dir]() -> std::optional<fs::path> { return dir; });
  auto built = b.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  auto application = std::move(built.value());
  app = application->handle();
  auto store = app->state().get<qdx::app::windows::WindowStateStore>();

  // The web process is started once, by a first window, for both sides.
  qdx::shell::WindowBuilder mb("main", "index.html");
  mb.cfg.title = "bench-main";
  if (!mb.build(*app).ok()) return 1;
  WebKitWebView* main_view = view_of_title("bench-main");
  spin_until([&] { return loaded(main_view); });

  std::vector<double> shell_ms, bare_ms;
  WebKitWebContext* ctx = webkit_web_view_get_context(main_view);
  for (int i = 0; i < runs; ++i) {
    char key[17];
    std::snprintf(key, sizeof key, "%x", i + 1);
    const std::string query = std::string("fenster=mail&id=") + key;

    auto t0 = Clock::now();
    const std::string title = std::string("bench-") + key;
    if (qdx::app::windows::open_or_focus(*app, store, key, query, title, "mail", nullptr)) return 1;
    WebKitWebView* v = view_of_title(title.c_str());
    spin_until([&] { return loaded(v); });
    shell_ms.push_back(ms(Clock::now() - t0));
    app->window(std::string("lesen-") + key)->destroy();

    t0 = Clock::now();
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 900, 800);
    GtkWidget* bare = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
    gtk_container_add(GTK_CONTAINER(w), bare);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(bare), ("app://localhost/?" + query).c_str());
    gtk_widget_show_all(w);
    spin_until([&] { return loaded(WEBKIT_WEB_VIEW(bare)); });
    bare_ms.push_back(ms(Clock::now() - t0));
    gtk_widget_destroy(w);
    for (int k = 0; k < 5; ++k) g_main_context_iteration(nullptr, FALSE);
  }
  std::printf("mail window open: median %.1f ms, bare web view %.1f ms, ratio %.2f (%d runs)\n", median(shell_ms),
              median(bare_ms), median(shell_ms) / median(bare_ms), runs);

  std::vector<double> arrive_ms, exit_ms;
  for (int i = 0; i < runs; ++i) {
    arrived = false;
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execl(program.c_str(), program.c_str(), "mailto:bench@example.test", "--neu=mail", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    bool done = false;
    while (!(arrived && done) && Clock::now() - t0 < std::chrono::seconds(30)) {
      g_main_context_iteration(nullptr, FALSE);
      if (arrived && arrive_ms.size() == static_cast<std::size_t>(i)) arrive_ms.push_back(ms(Clock::now() - t0));
      if (!done && waitpid(pid, &status, WNOHANG) == pid) {
        done = true;
        exit_ms.push_back(ms(Clock::now() - t0));
      }
      if (!(arrived && done)) g_usleep(200);
    }
    qdx::app::launch::take_pending(*app);
  }
  std::printf("second start with a request: median %.1f ms until the request is pending, %.1f ms until the later "
              "process ended (%d runs)\n",
              median(arrive_ms), median(exit_ms), runs);

  // What a window's close costs the GUI thread in the state store: asking
  // for the save, against the same save until it is on disk.
  std::vector<double> ask_ms, written_ms;
  for (int i = 0; i < runs; ++i) {
    store->record_open_window("lesen-" + std::to_string(i), "mail", "fenster=mail&", "t");
    auto t0 = Clock::now();
    store->save();
    ask_ms.push_back(ms(Clock::now() - t0));
    store->flush();
    written_ms.push_back(ms(Clock::now() - t0));
  }
  std::printf("window-state save: median %.1f us on the calling thread, %.1f us until written, ratio %.4f (%d runs)\n",
              median(ask_ms) * 1000, median(written_ms) * 1000, median(ask_ms) / median(written_ms), runs);
  fs::remove_all(dir);
  return 0;
}
