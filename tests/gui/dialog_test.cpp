// File and message dialogs in a real window (GTK's own dialogs: no portal
// here): the options reach the dialog, the choice or the cancel comes back
// once, and the message dialog answers which button was pressed.
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "shell/desktop_services.h"
#include "shell/modules/dialog.h"
#include "shell/shell.h"

namespace fs = std::filesystem;

namespace {

// Returns the last open toplevel that matches T, or null if there is none. Only GtkFileChooser and
// GtkMessageDialog can match, since the type test is paired with is_same. The list is freed but
// its windows are not owned, so the pointer is good only while the dialog lives.
template <class T>
T* find_toplevel() {
  T* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, gtk_file_chooser_dialog_get_type()) && std::is_same_v<T, GtkFileChooser>)
      found = reinterpret_cast<T*>(l->data);
    else if (GTK_IS_MESSAGE_DIALOG(l->data) && std::is_same_v<T, GtkMessageDialog>)
      found = reinterpret_cast<T*>(l->data);
  g_list_free(all);
  return found;
}

// Runs step on the GUI thread once a dialog of type T is up.
template <class T>
void when_shown(std::function<void(T*)> step) {
  // On the heap because the timer fires after this function has returned; the timer deletes it
  // once the step has run.
  auto* fn = new std::function<void(T*)>(std::move(step));
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void(T*)>*>(data);
        T* d = find_toplevel<T>();
        // A dialog can be in the toplevel list before it is on screen, so the timer tries again
        // every 50 ms until it is mapped.
        if (!d || !gtk_widget_get_mapped(GTK_WIDGET(d))) return G_SOURCE_CONTINUE;
        (*f)(d);
        delete f;
        return G_SOURCE_REMOVE;
      },
      fn);
}

TEST(Dialogs, SaveOpenAndMessage) {
  ::unsetenv("GTK_USE_PORTAL");
  char tmpl[] = "/tmp/qdx-dialog-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);

  // These locals outlive run(), so the dialog callbacks may hold them by reference.
  std::vector<std::string> saved, opened;
  bool save_done = false, open_done = false;
  std::vector<std::string> filter_names;
  std::string suggested;
  qdx::shell::Json message_answer;

  // Made outside the setup hook because the message step uses it by reference after the hook has
  // returned.
  auto dialogs = qdx::shell::modules::make_dialog_module();
  qdx::shell::Builder builder;
  // Only the save dialog is opened here; each later dialog starts in the callback of the one
  // before. The step that answers a dialog is planted after the call that shows it, so that call
  // must return without waiting for the user.
  builder.setup([&](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    qdx::shell::WindowBuilder b("main", "index.html");
    auto w = b.build(app);
    if (!w.ok()) return qdx::err(w.error());
    auto main = *w;
    auto handle = app.window("main");

    // 1. Save with a suggested name and a filter; the user accepts.
    auto opts = qdx::shell::modules::file_dialog_options(
        {{"defaultPath", (dir / "bericht.pdf").string()},
         {"filters", {{{"name", "pdf"}, {"extensions", {"pdf"}}}}}},
        true);
    if (!opts.ok()) return qdx::err(opts.error());
    qdx::shell::App* a = &app;
    // a and main are copied because the setup hook has ended when the answer arrives.
    qdx::shell::show_save_dialog(app, main, *opts, [&, a, main](qdx::shell::FileDialogResult r) {
      // The flag tells that the callback ran, while the list is filled only by a good result, so a
      // cancel and a missing answer can be told apart.
      save_done = true;
      if (r.ok()) saved = *r;
      // 2. Open; the user cancels.
      qdx::shell::show_open_dialog(*a, main, {}, [&, a, main](qdx::shell::FileDialogResult r2) {
        open_done = true;
        if (r2.ok()) opened = *r2;
        // 3. A question through the module; the user says yes.
        qdx::shell::ModuleCall c{"message",
                            {{"message", "Wirklich?"}, {"kind", "warning"}, {"buttons", "yesNo"}},
                            main,
                            {},
                            nullptr,
                            [&, a](qdx::shell::Answer ans) {
                              // The last answer ends the run; exit code 0 is reached only when all
                              // three dialogs have answered.
                              message_answer = ans.value;
                              a->exit(0);
                            },
                            {}};
        c.app = std::shared_ptr<qdx::shell::App>(a, [](qdx::shell::App*) {});  // borrowed: the test's application
        dialogs(c);
        when_shown<GtkMessageDialog>([](GtkMessageDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_YES); });
      });
      when_shown<GtkFileChooser>([](GtkFileChooser* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); });
    });
    when_shown<GtkFileChooser>([&](GtkFileChooser* d) {
      // Read before the name is replaced below; a missing name becomes an empty string.
      suggested = gtk_file_chooser_get_current_name(d) ? gtk_file_chooser_get_current_name(d) : "";
      GSList* fl = gtk_file_chooser_list_filters(d);
      for (GSList* l = fl; l; l = l->next) filter_names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
      // Only the list is freed, as the filters belong to the chooser.
      g_slist_free(fl);
      gtk_file_chooser_set_current_name(d, "neu.pdf");
      // The chooser answers only once it has read the folder: press again
      // until it is gone.
      auto** alive = new gpointer(d);
      g_object_add_weak_pointer(G_OBJECT(d), alive);
      g_timeout_add(200, [](gpointer p) -> gboolean {
        auto** w = static_cast<gpointer*>(p);
        if (!*w || !gtk_widget_get_mapped(GTK_WIDGET(*w))) {
          // A chooser that is hidden but still alive must forget the cell before it is deleted, or
          // it would later write null into freed memory.
          if (*w) g_object_remove_weak_pointer(G_OBJECT(*w), w);
          delete w;
          return G_SOURCE_REMOVE;
        }
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(*w), GTK_RESPONSE_ACCEPT)));
        // Keeps pressing every 200 ms; the branch above ends the timer.
        return G_SOURCE_CONTINUE;
      }, alive);
    });
    return qdx::Unit{};
  });
  auto built = builder.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
  ASSERT_TRUE(built.ok()) << built.error();
  auto application = std::move(built.value());
  std::weak_ptr<qdx::shell::App> weak = application->handle();
  std::atomic<bool> finished{false};
  // After about a minute without the last answer, exit(1) ends the run and the code check reports
  // it.
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto app = weak.lock(); app && !finished) app->exit(1);
  });
  int code = application->run([](qdx::shell::App&, qdx::shell::RunEvent) {});
  finished = true;
  watchdog.join();
  ASSERT_EQ(code, 0) << "the dialogs did not all answer";

  EXPECT_TRUE(save_done);
  EXPECT_EQ(suggested, "bericht.pdf");
  EXPECT_EQ(filter_names, std::vector<std::string>{"pdf"});
  // The folder comes from defaultPath and the file name from what was typed, so bericht.pdf became
  // neu.pdf in the same folder.
  EXPECT_EQ(saved, std::vector<std::string>{(dir / "neu.pdf").string()});
  EXPECT_TRUE(open_done);
  // The cancelled dialog called back but left no paths.
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(message_answer, true);
  fs::remove_all(dir);
}

TEST(Dialogs, OptionsAreRead) {
  struct Case {
    const char* name;
    qdx::shell::Json args;
    bool ok;
  };
  // Absent options are fine, but a present one of the wrong type fails the whole call instead of
  // being ignored.
  const std::vector<Case> cases = {
      {"nothing", nullptr, true},
      {"empty object", qdx::shell::Json::object(), true},
      {"title not text", {{"title", 3}}, false},
      {"filters not a list", {{"filters", "pdf"}}, false},
      {"filter without extensions", {{"filters", {{{"name", "x"}}}}}, false},
      {"empty extension", {{"filters", {{{"name", "x"}, {"extensions", {""}}}}}}, false},
      {"multiple not a flag", {{"multiple", "ja"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(qdx::shell::modules::file_dialog_options(c.args, false).ok(), c.ok) << c.name;
  auto o = qdx::shell::modules::file_dialog_options({{"defaultPath", "/tmp"}, {"multiple", true}}, false);
  ASSERT_TRUE(o.ok());
  // An existing folder as defaultPath is taken whole as the start folder, whereas the save test's
  // path gave a folder and a suggested name.
  EXPECT_EQ(o->folder, "/tmp");
  EXPECT_TRUE(o->multiple);
}

}  // namespace
