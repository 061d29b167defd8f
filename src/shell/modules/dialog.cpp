/*
 * Shows file choosers and message boxes on the GUI thread and answers the caller later, from GTK's
 * response signal. A call's arguments are checked first; then a closure queued with run_on_gui
 * builds the dialog and hands a heap-allocated job to the signal, and the response handler frees
 * that job, closes the dialog and passes the result on. For module calls the file result goes
 * through a callback that turns it into JSON, while other native code can call the two show
 * functions with a callback of its own. When the closure cannot be queued, the caller gets an
 * error at once.
 */
#include "shell/modules/dialog.h"

#include <gtk/gtk.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/glib_owner.h"
#include "shell/desktop_services.h"
#include "shell/native_window.h"

namespace qdx::shell {
namespace {

// Carries the callback from show_file_dialog to the response. It is passed to GTK as a raw
// pointer, and on_file_response takes ownership of it.
struct FileDialogJob {
  GtkFileChooserNative* dialog = nullptr;
  FileDialogDone done;
};

// GTK 3 patterns are case-sensitive; "pdf" admits report.PDF and report.Pdf.
std::string any_case_pattern(const std::string& ext) {
  // "pdf" gives *.[pP][dD][fF] and "7z" gives *.7[zZ]. Letters outside ASCII are copied as they
  // are and stay case-sensitive.
  std::string p = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += g_ascii_tolower(c);
      p += g_ascii_toupper(c);
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A wildcard in brackets stands for itself, so the extension "*" gives *.[*] and does not
      // match every file.
      p += '[';
      p += c;
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

// GTK reads the same variable, which start-up sets only when a portal
// serves files.
bool through_portal() {
  const char* v = g_getenv("GTK_USE_PORTAL");
  return v && v[0] == '1';
}

void on_file_response(GtkNativeDialog* d, gint response, gpointer data) {
  // From here the job is freed on return, so this handler must run only once for each dialog.
  std::unique_ptr<FileDialogJob> job(static_cast<FileDialogJob*>(data));
  // An empty list means a cancel. Only an accepted choice or a failed portal replaces it.
  FileDialogResult result = std::vector<std::string>{};
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
    bool all_local = true;
    for (GSList* l = files; l; l = l->next) {
      auto* f = static_cast<GFile*>(l->data);
      gchar* p = g_file_get_path(f);
      // A file without a local path has none to return. One such file turns the whole selection
      // into an error, so the user never gets a silently shortened list; the loop still goes on,
      // to release the remaining files.
      if (p) paths.emplace_back(qdx::take_text(p));
      else all_local = false;
      g_object_unref(f);
    }
    g_slist_free(files);
    if (!all_local) result = qdx::err(std::string("Die Auswahl ist keine lokale Datei"));
    else result = std::move(paths);
  } else if (response == GTK_RESPONSE_DELETE_EVENT && through_portal()) {
    // GTK's own dialog gives this when its window is closed, a cancel; the
    // portal's chooser when it could not be reached or ended without the
    // user's answer.
    result = qdx::err(std::string(kPortalChooserFailed));
  }
  // Disconnecting first keeps the teardown from calling this handler again with the same job.
  // Destroying a native dialog does not drop the reference from its creation, hence the separate
  // unref. The callback comes last, when the dialog is already gone.
  g_signal_handlers_disconnect_by_data(d, data);
  gtk_native_dialog_destroy(d);
  g_object_unref(d);
  if (job->done) job->done(std::move(result));
}

void show_file_dialog(App& app, std::shared_ptr<Window> parent, FileDialogOptions o, FileDialogDone done,
                      bool save) {
  // Both the queued closure and the failure path below may need the callback, so they share it.
  // The closure moves it into the job when it runs.
  auto shared_done = std::make_shared<FileDialogDone>(std::move(done));
  // Holding parent as a shared pointer keeps the window object alive until the closure runs.
  bool queued = app.run_on_gui([parent, o = std::move(o), shared_done, save]() mutable {
    // Saving wins over "directory": a save call with that flag still asks for a file.
    GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWindow* owner = parent ? gtk_window_of(parent.get()) : nullptr;
    std::string title = !o.title.empty() ? o.title : save ? "Speichern unter" : "Öffnen";
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), owner, action,
                                                          save ? "_Speichern" : "_Öffnen", "_Abbrechen");
    auto* chooser = GTK_FILE_CHOOSER(d);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!save) gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    if (!o.folder.empty()) gtk_file_chooser_set_current_folder(chooser, o.folder.c_str());
    if (save && !o.file_name.empty()) gtk_file_chooser_set_current_name(chooser, o.file_name.c_str());
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    // A dialog can only be modal to an owner, so without one it stands alone.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), owner != nullptr);
    // The job must be connected before the dialog is shown, so that no response can come without a
    // receiver.
    auto* job = new FileDialogJob{d, std::move(*shared_done)};
    g_signal_connect(d, "response", G_CALLBACK(on_file_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  // The closure has not run in this case, so the callback is still in place and is called here, on
  // the caller's thread.
  if (!queued && *shared_done) (*shared_done)(qdx::err(std::string(kNoGuiText)));
}

}  // namespace

void show_open_dialog(App& app, std::shared_ptr<Window> parent, FileDialogOptions options, FileDialogDone done) {
  show_file_dialog(app, std::move(parent), std::move(options), std::move(done), false);
}
void show_save_dialog(App& app, std::shared_ptr<Window> parent, FileDialogOptions options, FileDialogDone done) {
  show_file_dialog(app, std::move(parent), std::move(options), std::move(done), true);
}

namespace modules {
namespace {

struct MessageJob {
  Responder respond;
};

// OK and Yes answer true. Cancel, No and closing the window all answer false.
void on_message_response(GtkDialog* d, gint response, gpointer data) {
  std::unique_ptr<MessageJob> job(static_cast<MessageJob*>(data));
  g_signal_handlers_disconnect_by_data(d, data);
  gtk_widget_destroy(GTK_WIDGET(d));
  job->respond(Answer::ok(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
}

void message(ModuleCall& c) {
  const Json& a = c.args;
  // A missing or null key gives the fallback, while a value of another type gives nothing, which
  // rejects the call below.
  auto text = [&](const char* key, std::string fallback) -> std::optional<std::string> {
    if (!a.contains(key) || a[key].is_null()) return fallback;
    if (!a[key].is_string()) return std::nullopt;
    return a[key].get<std::string>();
  };
  if (!a.is_object() || !a.contains("message") || !a["message"].is_string())
    return c.respond(Answer::err_text("Ungültige Argumente: „message“ fehlt"));
  auto title = text("title", "Quendarimox.app");
  auto kind = text("kind", "info");
  auto buttons = text("buttons", "ok");
  if (!title || !kind || !buttons) return c.respond(Answer::err_text("Ungültige Argumente"));
  // GTK_MESSAGE_OTHER serves as the mark for an unknown kind and is never shown; GTK_BUTTONS_NONE
  // does the same for the buttons.
  GtkMessageType type = *kind == "info"      ? GTK_MESSAGE_INFO
                        : *kind == "warning" ? GTK_MESSAGE_WARNING
                        : *kind == "error"   ? GTK_MESSAGE_ERROR
                                             : GTK_MESSAGE_OTHER;
  if (type == GTK_MESSAGE_OTHER) return c.respond(Answer::err_text(fmt::format("Unbekannte Art: {}", *kind)));
  GtkButtonsType bt = *buttons == "ok"         ? GTK_BUTTONS_OK
                      : *buttons == "okCancel" ? GTK_BUTTONS_OK_CANCEL
                      : *buttons == "yesNo"    ? GTK_BUTTONS_YES_NO
                                               : GTK_BUTTONS_NONE;
  if (bt == GTK_BUTTONS_NONE) return c.respond(Answer::err_text(fmt::format("Unbekannte Knöpfe: {}", *buttons)));
  std::string body = a["message"].get<std::string>();
  // The closure may run after this function has returned, so it works on copies and does not touch
  // c.
  auto respond = c.respond;
  auto parent = c.window;
  bool queued = c.app && c.app->run_on_gui([=] {
    GtkWindow* owner = parent ? gtk_window_of(parent.get()) : nullptr;
    // The body goes through "%s" because GTK takes a printf format here; a text such as "50% done"
    // would otherwise be read as one.
    GtkWidget* d = gtk_message_dialog_new(owner, owner ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type, bt, "%s",
                                          body.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title->c_str());
    g_signal_connect(d, "response", G_CALLBACK(on_message_response), new MessageJob{respond});
    gtk_widget_show_all(d);
  });
  if (!queued) respond(Answer::err_text(kNoGuiText));
}

void file_dialog(ModuleCall& c, bool save) {
  auto options = file_dialog_options(c.args, save);
  if (!options.ok()) return c.respond(Answer::err_text(options.error()));
  if (!c.app) return c.respond(Answer::err_text(kNoGuiText));
  // The answer's shape follows the request, not the number of files chosen: with "multiple" one
  // file still comes as ["/tmp/a.pdf"], without it as "/tmp/a.pdf". A cancel is null in both
  // cases. Saving ignores the flag.
  bool many = !save && options->multiple;
  auto respond = c.respond;
  auto done = [respond, many](FileDialogResult r) {
    if (!r.ok()) return respond(Answer::err_text(r.error()));
    if (r->empty()) return respond(Answer::ok(nullptr));
    if (many) return respond(Answer::ok(Json(*r)));
    respond(Answer::ok(r->front()));
  };
  if (save) show_save_dialog(*c.app, c.window, std::move(*options), done);
  else show_open_dialog(*c.app, c.window, std::move(*options), done);
}

}  // namespace

// Null arguments, and keys that are missing or null, leave the defaults in place. A value of the
// wrong type rejects the whole call.
qdx::Result<FileDialogOptions, std::string> file_dialog_options(const Json& a, bool save) {
  FileDialogOptions o;
  if (a.is_null()) return o;
  if (!a.is_object()) return qdx::err(std::string("Ungültige Argumente"));
  auto text = [&](const char* key, std::string& out) {
    if (!a.contains(key) || a[key].is_null()) return true;
    if (!a[key].is_string()) return false;
    out = a[key].get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    if (!a.contains(key) || a[key].is_null()) return true;
    if (!a[key].is_boolean()) return false;
    out = a[key].get<bool>();
    return true;
  };
  std::string default_path;
  if (!text("title", o.title) || !text("defaultPath", default_path) || !flag("multiple", o.multiple) ||
      !flag("directory", o.directory))
    return qdx::err(std::string("Ungültige Argumente"));
  if (!default_path.empty()) {
    std::filesystem::path p(default_path);
    std::error_code ec;
    // With "/tmp/a.pdf", not a folder, a save starts in /tmp with the name a.pdf filled in, while
    // an open only starts in /tmp. The error code keeps a path that cannot be examined from
    // throwing; it then counts as a file.
    if (std::filesystem::is_directory(p, ec)) {
      o.folder = p.string();
    } else if (save) {
      o.folder = p.parent_path().string();
      o.file_name = p.filename().string();
    } else {
      o.folder = p.parent_path().string();
    }
  }
  if (a.contains("filters") && !a["filters"].is_null()) {
    if (!a["filters"].is_array()) return qdx::err(std::string("Ungültige Argumente: „filters“"));
    for (const auto& f : a["filters"]) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        return qdx::err(std::string("Ungültige Argumente: „filters“"));
      FileFilter ff{f["name"].get<std::string>(), {}};
      for (const auto& e : f["extensions"]) {
        // An empty extension would become the pattern "*.", which fits only names ending in a dot.
        if (!e.is_string() || e.get<std::string>().empty())
          return qdx::err(std::string("Ungültige Argumente: „extensions“"));
        ff.extensions.push_back(e.get<std::string>());
      }
      o.filters.push_back(std::move(ff));
    }
  }
  return o;
}

// True means that the command is known, though its answer may come only once the user has closed
// the dialog.
ModuleHandler make_dialog_module() {
  return [](ModuleCall& c) {
    if (c.command == "open") return file_dialog(c, false), true;
    if (c.command == "save") return file_dialog(c, true), true;
    if (c.command == "message") return message(c), true;
    return false;
  };
}

}  // namespace modules
}  // namespace qdx::shell
