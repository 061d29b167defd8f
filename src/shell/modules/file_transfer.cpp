// Files handed to other programs through the desktop: the clipboard offer
// of one copied file and a drag of files out of a window.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/glib_owner.h"
#include "shell/api.h"
#include "shell/native_window.h"

namespace qdx::shell {
namespace {

enum ClipboardInfo : guint { kGnomeCopiedFiles = 0, kUriList = 1, kText = 2 };

const GtkTargetEntry kClipboardTargets[] = {
    {const_cast<gchar*>("x-special/gnome-copied-files"), GTK_TARGET_OTHER_APP, kGnomeCopiedFiles},
    {const_cast<gchar*>("text/uri-list"), GTK_TARGET_OTHER_APP, kUriList},
    {const_cast<gchar*>("UTF8_STRING"), GTK_TARGET_OTHER_APP, kText},
};

void clipboard_data(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const std::string& uri = *static_cast<const std::string*>(data);
  std::string out = info == kGnomeCopiedFiles ? "copy\n" + uri : info == kUriList ? uri + "\r\n" : uri;
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(out.data()), static_cast<gint>(out.size()));
}

void clipboard_cleared(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

struct DragJob {
  GtkWidget* source = nullptr;
  GdkDragContext* context = nullptr;
  std::vector<std::string> uris;
  DragDone done;
  std::vector<gulong> handlers;

  void report(qdx::Result<DragOutcome, std::string> outcome) {
    if (auto d = std::exchange(done, nullptr)) d(std::move(outcome));
  }
};

void on_data_get(GtkWidget*, GdkDragContext* context, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto* job = static_cast<DragJob*>(data);
  if (context != job->context) return;
  std::vector<gchar*> list;
  for (auto& u : job->uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(selection, list.data());
}

gboolean on_failed(GtkWidget*, GdkDragContext* context, GtkDragResult, gpointer data) {
  auto* job = static_cast<DragJob*>(data);
  if (context == job->context) job->report(DragOutcome::Cancelled);
  return FALSE;
}

void on_drop_performed(GdkDragContext*, gint, gpointer data) { static_cast<DragJob*>(data)->report(DragOutcome::Dropped); }

// Comes last: a drop or a failure has been reported by now; a drag that
// ended otherwise is no drop.
void on_end(GtkWidget*, GdkDragContext* context, gpointer data) {
  auto* job = static_cast<DragJob*>(data);
  if (context != job->context) return;
  job->report(DragOutcome::Cancelled);
  for (gulong id : job->handlers) g_signal_handler_disconnect(job->source, id);
  g_signal_handlers_disconnect_by_data(context, job);
  g_object_unref(context);
  g_object_unref(job->source);
  delete job;
}

qdx::GObjectRef<GdkPixbuf> decode_png(const Bytes& png) {
  if (png.empty()) return {};
  qdx::GErrorOwner e;
  auto loader = qdx::GObjectRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", e.out()));
  if (!loader) return {};
  bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), e.out());
  // Closed also after a failed write, as the loader wants.
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? e.out() : nullptr) && ok;
  if (!ok) return {};
  return qdx::GObjectRef<GdkPixbuf>::ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// The button the user holds: a release of that one ends the drag.
gint held_button(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(widget));
  if (!pointer || !root) return 1;
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
  const GdkModifierType buttons[] = {GDK_BUTTON1_MASK, GDK_BUTTON2_MASK, GDK_BUTTON3_MASK};
  for (gint i = 0; i < 3; ++i)
    if (mask & buttons[i]) return i + 1;
  return 1;
}

}  // namespace

bool offer_clipboard_file(const std::string& uri) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  auto* text = new std::string(uri);
  if (!gtk_clipboard_set_with_data(clipboard, kClipboardTargets, G_N_ELEMENTS(kClipboardTargets), clipboard_data,
                                   clipboard_cleared, text)) {
    delete text;
    return false;
  }
  // Without this GTK stores nothing.
  gtk_clipboard_set_can_store(clipboard, kClipboardTargets, G_N_ELEMENTS(kClipboardTargets));
  // The store waits for the clipboard manager (up to 10 s when it does not
  // answer); the offer stands already, so the caller hears of it first.
  g_idle_add(
      [](gpointer) -> gboolean {
        // GTK's store keeps one wait per clipboard: a store begun inside
        // another's wait takes over its time limit, and the outer wait then
        // never ends. So stores run one after another, and none runs once
        // gtk_main is ending, where GTK stores the clipboard itself.
        static bool storing = false;
        static bool again = false;
        if (gtk_main_level() == 0) return G_SOURCE_REMOVE;
        if (storing) {
          again = true;
          return G_SOURCE_REMOVE;
        }
        storing = true;
        do {
          again = false;
          gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        } while (again && gtk_main_level() > 0);
        storing = false;
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return true;
}

void start_file_drag(Window& from, std::vector<std::string> uris, const Bytes& png, DragDone done) {
  GtkWindow* window = gtk_window_of(&from);
  if (!window) return done(qdx::err(std::string("Fenster nicht verfügbar")));
  GtkWidget* source = GTK_WIDGET(window);
  if (!gtk_widget_get_realized(source)) return done(qdx::err(std::string("Fenster nicht sichtbar")));

  qdx::GOwned<GtkTargetList, gtk_target_list_unref> targets(gtk_target_list_new(nullptr, 0));
  gtk_target_list_add_uri_targets(targets.get(), 0);
  GdkDragContext* context =
      gtk_drag_begin_with_coordinates(source, targets.get(), GDK_ACTION_COPY, held_button(source), nullptr, -1, -1);
  if (!context) return done(qdx::err(std::string("Ziehen konnte nicht beginnen")));

  auto* job = new DragJob{GTK_WIDGET(g_object_ref(source)), GDK_DRAG_CONTEXT(g_object_ref(context)),
                          std::move(uris), std::move(done), {}};
  job->handlers = {g_signal_connect(source, "drag-data-get", G_CALLBACK(on_data_get), job),
                   g_signal_connect(source, "drag-failed", G_CALLBACK(on_failed), job),
                   g_signal_connect(source, "drag-end", G_CALLBACK(on_end), job)};
  g_signal_connect(context, "drop-performed", G_CALLBACK(on_drop_performed), job);
  if (auto icon = decode_png(png)) gtk_drag_set_icon_pixbuf(context, icon.get(), 0, 0);
}

}  // namespace qdx::shell
