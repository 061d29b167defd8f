// Files handed to other programs through the desktop: the clipboard offer
// of one copied file and a drag of files out of a window.
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/glib_owner.h"
#include "shell/desktop_services.h"
#include "shell/limits.h"
#include "shell/native_window.h"

namespace qdx::shell {
namespace {

enum ClipboardInfo : guint { kGnomeCopiedFiles = 0, kUriList = 1, kText = 2 };

const GtkTargetEntry kClipboardTargets[] = {
    {const_cast<gchar*>("x-special/gnome-copied-files"), GTK_TARGET_OTHER_APP, kGnomeCopiedFiles},
    {const_cast<gchar*>("text/uri-list"), GTK_TARGET_OTHER_APP, kUriList},
    {const_cast<gchar*>("UTF8_STRING"), GTK_TARGET_OTHER_APP, kText},
};

// The clipboard manager's copy of the offer. GTK's own store waits for the
// manager's answer up to 10 s, after each copy and again when gtk_main ends,
// and xfce4-clipman, for one, never answers though it takes the data at
// once. So the request goes out without a wait, and only the program's end
// waits, briefly, while a request is still open.
struct ClipboardStore {
  GtkWidget* requestor = nullptr;  // receives the manager's answers
  int unanswered = 0;
  std::set<guint> handed_out;  // forms given to anyone since the last request
  gint64 last_handout = 0;

  // A manager that does not answer has what it needs once every form was
  // handed out and the requests have stopped: a clipboard history may have
  // asked for one form just before the manager's own run.
  bool open(gint64 now, gint64 quiet) const {
    return unanswered > 0 &&
           (handed_out.size() < G_N_ELEMENTS(kClipboardTargets) || now - last_handout < quiet);
  }
};

ClipboardStore& clipboard_store() {
  static ClipboardStore store;
  return store;
}

gboolean on_store_answer(GtkWidget*, GdkEventSelection* event, gpointer) {
  auto& store = clipboard_store();
  if (event->selection == gdk_atom_intern_static_string("CLIPBOARD_MANAGER") && store.unanswered > 0)
    --store.unanswered;
  return FALSE;
}

void request_clipboard_store() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !gdk_display_supports_clipboard_persistence(display)) return;
  auto& store = clipboard_store();
  if (!store.requestor) {
    // Kept for the whole run: a late answer must still find it.
    store.requestor = gtk_invisible_new();
    gtk_widget_realize(store.requestor);
    g_signal_connect(store.requestor, "selection-notify-event", G_CALLBACK(on_store_answer), nullptr);
  }
  GdkAtom targets[G_N_ELEMENTS(kClipboardTargets)];
  for (std::size_t i = 0; i < G_N_ELEMENTS(kClipboardTargets); ++i)
    targets[i] = gdk_atom_intern_static_string(kClipboardTargets[i].target);
  gdk_display_store_clipboard(display, gtk_widget_get_window(store.requestor), GDK_CURRENT_TIME, targets,
                              G_N_ELEMENTS(targets));
  ++store.unanswered;
  store.handed_out.clear();
}

void clipboard_data(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  auto& store = clipboard_store();
  store.handed_out.insert(info);
  store.last_handout = g_get_monotonic_time();
  const std::string& uri = *static_cast<const std::string*>(data);
  std::string out = info == kGnomeCopiedFiles ? "copy\n" + uri : info == kUriList ? uri + "\r\n" : uri;
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(out.data()), static_cast<gint>(out.size()));
}

// Another offer took its place: nothing of this one is left to keep.
void clipboard_cleared(GtkClipboard*, gpointer data) {
  clipboard_store().unanswered = 0;
  delete static_cast<std::string*>(data);
}

guint toolkit_store_limit = 0;

// GTK's own store ends on any notice from the manager's selection to the
// clipboard's window, so one is given when the limit has passed.
gboolean end_toolkit_store(gpointer) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* owner = display ? gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
  if (!owner && display) owner = gdk_selection_owner_get_for_display(display, GDK_SELECTION_PRIMARY);
  if (!owner) return G_SOURCE_CONTINUE;
  GdkEvent* event = gdk_event_new(GDK_SELECTION_NOTIFY);
  event->selection.window = GDK_WINDOW(g_object_ref(owner));
  event->selection.send_event = TRUE;
  event->selection.selection = gdk_atom_intern_static_string("CLIPBOARD_MANAGER");
  event->selection.target = gdk_atom_intern_static_string("SAVE_TARGETS");
  event->selection.property = GDK_NONE;
  event->selection.time = GDK_CURRENT_TIME;
  gtk_main_do_event(event);
  gdk_event_free(event);
  return G_SOURCE_CONTINUE;
}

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
  // No gtk_clipboard_set_can_store: GTK would then store again at the end
  // of gtk_main, with its own 10 s wait.
  request_clipboard_store();
  return true;
}

void limit_toolkit_clipboard_store(const Limits& limits) {
  if (toolkit_store_limit == 0)
    toolkit_store_limit =
        g_timeout_add(static_cast<guint>(limits.clipboard_store.count()), end_toolkit_store, nullptr);
}

void finish_clipboard_store(const Limits& limits) {
  if (toolkit_store_limit != 0) g_source_remove(std::exchange(toolkit_store_limit, 0));
  const auto& store = clipboard_store();
  const gint64 start = g_get_monotonic_time();
  const gint64 limit = std::chrono::microseconds(limits.clipboard_store).count();
  const gint64 quiet = std::chrono::microseconds(limits.clipboard_quiet).count();
  for (gint64 now = start; store.open(now, quiet) && now - start < limit; now = g_get_monotonic_time())
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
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
