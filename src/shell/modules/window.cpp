/*
 * Answers a page's queries about windows, monitors and the pointer, and carries out window
 * operations for native callers. window_module looks the command up in a static table, picks the
 * window named by the `label` argument or else the calling one, and responds with what the table's
 * function returns. GTK and GDK measure in logical pixels; small helpers turn these into the
 * physical pixels of the answers, and set_position converts the other way. Operations that move,
 * maximise or end a window queue themselves on the GUI thread when called from another one, and so
 * do changes to the window event handlers.
 */
#include "shell/modules/window.h"

#include <dlfcn.h>

#include <cmath>
#include <functional>
#include <map>

#include "shell/core.h"
#include "shell/modules/args.h"

namespace qdx::shell {

namespace {

// At least 1, also for a null widget, so set_position can divide by the result.
int scale_of(GtkWidget* w) { return w ? std::max(1, gtk_widget_get_scale_factor(w)) : 1; }

// Physical pixels are logical ones times the integer GDK scale; positions
// round towards zero like the toolkit's own.
std::int32_t phys(int logical, int scale) { return static_cast<std::int32_t>(logical) * scale; }

Json point(std::int32_t x, std::int32_t y) { return Json{{"x", x}, {"y", y}}; }
// Takes 64-bit values so that the unsigned 32-bit sizes of a Monitor fit as well as the signed
// ones that phys returns.
Json size(std::int64_t w, std::int64_t h) { return Json{{"width", w}, {"height", h}}; }

// A window that is not realized has no GDK window yet. It reports no state bits, so the queries
// built on this answer false rather than fail.
GdkWindowState state_of(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

// Position and size are both multiplied by the monitor's own scale: a monitor at logical 1920,0
// with 1280x720 and scale 2 becomes 3840,0 with 2560x1440. A monitor without a model string gets
// an empty name.
Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  const int s = std::max(1, gdk_monitor_get_scale_factor(m));
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.x = phys(r.x, s);
  out.y = phys(r.y, s);
  out.width = static_cast<std::uint32_t>(phys(r.width, s));
  out.height = static_cast<std::uint32_t>(phys(r.height, s));
  out.scale_factor = s;
  return out;
}

// Adds the work area, the part panels leave free, to what monitor_json writes. A null monitor
// becomes a JSON null, which the page receives as a successful answer meaning "none".
Json monitor_answer(GdkMonitor* m) {
  if (!m) return nullptr;
  Json j = monitor_json(monitor_of(m));
  GdkRectangle wa{};
  gdk_monitor_get_workarea(m, &wa);
  const int s = std::max(1, gdk_monitor_get_scale_factor(m));
  j["workArea"] = {{"position", point(phys(wa.x, s), phys(wa.y, s))},
                   {"size", size(phys(wa.width, s), phys(wa.height, s))}};
  return j;
}

GdkMonitor* primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // Some display servers name no primary monitor; the first one then stands in, so null is left
  // for a display without monitors.
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m;
}

GdkMonitor* monitor_at_physical(double x, double y) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    Monitor p = monitor_of(m);
    // The right and bottom edges belong to the neighbour: with two 1920 wide monitors side by
    // side, x = 1919.5 hits the first and x = 1920 the second. Adding in double keeps a negative
    // position from being mixed with an unsigned width.
    if (x >= p.x && y >= p.y && x < double(p.x) + p.width && y < double(p.y) + p.height) return m;
  }
  return nullptr;
}

// Holds logical pixels. Code that answers a page has to pass each value through phys; center uses
// them as they are, because gtk_window_move is logical too.
struct Rect {
  int x, y, width, height;
};

// The frame (decorations included) and the client area, in logical pixels.
Rect outer_rect(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  // The frame can be measured only once the window is on screen.
  if (g && gtk_widget_get_mapped(w)) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(g, &r);
    return {r.x, r.y, r.width, r.height};
  }
  // Before that, GTK's own idea of position and size is used, which does not count decorations
  // added by a window manager.
  Rect r{};
  gtk_window_get_position(GTK_WINDOW(w), &r.x, &r.y);
  gtk_window_get_size(GTK_WINDOW(w), &r.width, &r.height);
  return r;
}

Rect inner_rect(GtkWidget* w) {
  Rect r{};
  GdkWindow* g = gtk_widget_get_window(w);
  if (g && gtk_widget_get_mapped(w))
    gdk_window_get_origin(g, &r.x, &r.y);
  else
    gtk_window_get_position(GTK_WINDOW(w), &r.x, &r.y);
  // The size comes from GTK in both cases, since it is the client area that is wanted and not the
  // frame.
  gtk_window_get_size(GTK_WINDOW(w), &r.width, &r.height);
  return r;
}

GdkMonitor* monitor_of_window(GtkWidget* w) {
  GdkDisplay* d = gtk_widget_get_display(w);
  if (GdkWindow* g = gtk_widget_get_window(w); g && gtk_widget_get_mapped(w))
    return gdk_display_get_monitor_at_window(d, g);
  // An unmapped window is on no monitor yet, so the one under the middle of its expected rectangle
  // is taken: x 100 and width 800 look at x 500.
  Rect r = outer_rect(w);
  return gdk_display_get_monitor_at_point(d, r.x + r.width / 2, r.y + r.height / 2);
}

// One query of one window; called on the GUI thread with a live window.
using Query = std::function<Answer(Core&, GtkWin&, const ModuleCall&)>;

Answer bool_answer(bool b) { return Answer::ok(b); }

// The table is built on the first call and only read afterwards. Its keys are the commands
// window_module accepts besides get_all_windows; a name without a row is declined there. The
// functions may use the window's `window_` without a check, because window_module has made sure it
// is not null.
const std::map<std::string, Query, std::less<>>& queries() {
  static const std::map<std::string, Query, std::less<>> table = {
      {"title",
       [](Core&, GtkWin& w, const ModuleCall&) {
         // GTK returns null for a window that never got a title; the page gets an empty string.
         const char* t = gtk_window_get_title(GTK_WINDOW(w.window_));
         return Answer::ok(t ? t : "");
       }},
      {"scale_factor",
       [](Core&, GtkWin& w, const ModuleCall&) { return Answer::ok(double(scale_of(w.window_))); }},
      {"inner_position",
       [](Core&, GtkWin& w, const ModuleCall&) {
         const int s = scale_of(w.window_);
         Rect r = inner_rect(w.window_);
         return Answer::ok(point(phys(r.x, s), phys(r.y, s)));
       }},
      {"outer_position",
       [](Core&, GtkWin& w, const ModuleCall&) {
         const int s = scale_of(w.window_);
         Rect r = outer_rect(w.window_);
         return Answer::ok(point(phys(r.x, s), phys(r.y, s)));
       }},
      {"inner_size",
       [](Core&, GtkWin& w, const ModuleCall&) {
         const int s = scale_of(w.window_);
         Rect r = inner_rect(w.window_);
         return Answer::ok(size(phys(r.width, s), phys(r.height, s)));
       }},
      {"outer_size",
       [](Core&, GtkWin& w, const ModuleCall&) {
         const int s = scale_of(w.window_);
         Rect r = outer_rect(w.window_);
         return Answer::ok(size(phys(r.width, s), phys(r.height, s)));
       }},
      {"is_fullscreen",
       [](Core&, GtkWin& w, const ModuleCall&) {
         // The masked bit becomes true when it is set, whatever its numeric value.
         return bool_answer(state_of(w.window_) & GDK_WINDOW_STATE_FULLSCREEN);
       }},
      {"is_minimized",
       [](Core&, GtkWin& w, const ModuleCall&) {
         return bool_answer(state_of(w.window_) & GDK_WINDOW_STATE_ICONIFIED);
       }},
      {"is_maximized",
       [](Core&, GtkWin& w, const ModuleCall&) {
         return bool_answer(gtk_window_is_maximized(GTK_WINDOW(w.window_)));
       }},
      {"is_focused",
       [](Core&, GtkWin& w, const ModuleCall&) { return bool_answer(gtk_window_is_active(GTK_WINDOW(w.window_))); }},
      {"is_decorated",
       [](Core&, GtkWin& w, const ModuleCall&) {
         return bool_answer(gtk_window_get_decorated(GTK_WINDOW(w.window_)));
       }},
      {"is_resizable",
       [](Core&, GtkWin& w, const ModuleCall&) {
         return bool_answer(gtk_window_get_resizable(GTK_WINDOW(w.window_)));
       }},
      {"is_maximizable",
       [](Core&, GtkWin& w, const ModuleCall&) {
         // Both conditions must hold, as in internal_toggle_maximize: a window of fixed size
         // answers false even when its own flag allows maximising.
         return bool_answer(w.maximizable_ && gtk_window_get_resizable(GTK_WINDOW(w.window_)));
       }},
      {"is_minimizable", [](Core&, GtkWin& w, const ModuleCall&) { return bool_answer(w.minimizable_); }},
      {"is_closable",
       [](Core&, GtkWin& w, const ModuleCall&) {
         return bool_answer(gtk_window_get_deletable(GTK_WINDOW(w.window_)));
       }},
      {"is_visible",
       [](Core&, GtkWin& w, const ModuleCall&) { return bool_answer(gtk_widget_get_visible(w.window_)); }},
      {"is_enabled",
       [](Core&, GtkWin& w, const ModuleCall&) { return bool_answer(gtk_widget_get_sensitive(w.window_)); }},
      {"is_always_on_top",
       [](Core&, GtkWin& w, const ModuleCall&) { return bool_answer(state_of(w.window_) & GDK_WINDOW_STATE_ABOVE); }},
      {"theme",
       [](Core&, GtkWin&, const ModuleCall&) {
         // This reads the setting GTK keeps for the whole application, so every window gets the
         // same answer.
         gboolean dark = FALSE;
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
         return Answer::ok(dark ? "dark" : "light");
       }},
      {"current_monitor",
       [](Core&, GtkWin& w, const ModuleCall&) { return Answer::ok(monitor_answer(monitor_of_window(w.window_))); }},
      {"primary_monitor",
       [](Core&, GtkWin&, const ModuleCall&) { return Answer::ok(monitor_answer(primary_monitor())); }},
      {"available_monitors",
       [](Core&, GtkWin&, const ModuleCall&) {
         // The order is GDK's own, unlike list_monitors, which puts the primary first. Without a
         // display the array stays empty.
         Json out = Json::array();
         GdkDisplay* d = gdk_display_get_default();
         for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i)
           out.push_back(monitor_answer(gdk_display_get_monitor(d, i)));
         return Answer::ok(std::move(out));
       }},
      {"monitor_from_point",
       [](Core&, GtkWin&, const ModuleCall& c) {
         auto x = args::number(c.args, "x");
         auto y = args::number(c.args, "y");
         // Missing coordinates are an error, while a point outside all monitors is a successful
         // null.
         if (!x || !y) return Answer::err_text(args::bad(c, "`x` and `y` (numbers, physical pixels) are required"));
         return Answer::ok(monitor_answer(monitor_at_physical(*x, *y)));
       }},
      {"cursor_position",
       [](Core&, GtkWin& w, const ModuleCall&) {
         GdkDisplay* d = gtk_widget_get_display(w.window_);
         GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
         GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
         if (!ptr) return Answer::err_text("no pointer device");
         int x = 0, y = 0;
         // The position is in logical pixels of the whole desktop, not relative to the window; the
         // window only supplies the display and the scale.
         gdk_device_get_position(ptr, nullptr, &x, &y);
         const int s = scale_of(w.window_);
         return Answer::ok(point(phys(x, s), phys(y, s)));
       }},
      {"activity_name",
       [](Core&, GtkWin&, const ModuleCall&) { return Answer::err_text("activity_name exists on Android only"); }},
      {"scene_identifier",
       [](Core&, GtkWin&, const ModuleCall&) { return Answer::err_text("scene_identifier exists on iOS only"); }},
      {"internal_toggle_maximize",
       [](Core&, GtkWin& w, const ModuleCall&) {
         // The title-bar double click of undecorated windows: only where the
         // user could maximise by hand.
         GtkWindow* g = GTK_WINDOW(w.window_);
         if (w.maximizable_ && gtk_window_get_resizable(g)) {
           if (gtk_window_is_maximized(g))
             gtk_window_unmaximize(g);
           else
             gtk_window_maximize(g);
         }
         // The answer is the same null whether or not anything was toggled.
         return Answer::ok(nullptr);
       }},
  };
  return table;
}

// The launcher badge. libunity when the system has it; otherwise the same
// message that library sends (com.canonical.Unity.LauncherEntry.Update),
// which docks that show counts listen for.
struct Unity {
  using GetEntry = void* (*)(const char*);
  using SetCount = void (*)(void*, gint64);
  using SetVisible = void (*)(void*, gboolean);
  // The handle is never closed, because the function pointers below point into the library for as
  // long as the object lives.
  void* lib = nullptr;
  GetEntry get_entry = nullptr;
  SetCount set_count = nullptr;
  SetVisible set_visible = nullptr;
  Unity() {
    lib = dlopen("libunity.so.9", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    get_entry = reinterpret_cast<GetEntry>(dlsym(lib, "unity_launcher_entry_get_for_desktop_id"));
    set_count = reinterpret_cast<SetCount>(dlsym(lib, "unity_launcher_entry_set_count"));
    set_visible = reinterpret_cast<SetVisible>(dlsym(lib, "unity_launcher_entry_set_count_visible"));
    // All three functions or none: send_badge tests get_entry alone, so clearing it makes a partly
    // usable library count as absent and sends the badge over D-Bus.
    if (!get_entry || !set_count || !set_visible) get_entry = nullptr;
  }
};

// Returns nullopt on success and a message otherwise. The library is looked for once, on the first
// call, and that result holds for the rest of the run.
OpError send_badge(const std::string& desktop_id, bool visible, std::int64_t n) {
  static Unity unity;
  if (unity.get_entry) {
    void* entry = unity.get_entry(desktop_id.c_str());
    if (!entry) return std::string("launcher entry not available");
    // The count is set before the visibility, so a badge that appears already carries the new
    // number.
    unity.set_count(entry, n);
    unity.set_visible(entry, visible);
    return std::nullopt;
  }
  qdx::GErrorOwner err;
  // g_bus_get_sync hands over a reference to the shared session connection. It is only released
  // here and must not be closed, since other code in the process may be using it.
  auto bus = qdx::GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) return std::string("no session bus");
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(n));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(visible));
  const std::string uri = "application://" + desktop_id;
  const std::string path = fmt::format("/com/canonical/unity/launcherentry/{}", g_str_hash(uri.c_str()));
  // With no destination the signal goes to whoever listens. A success therefore means it was
  // accepted for sending, not that some dock shows it. Building the message also uses up `props`.
  if (!g_dbus_connection_emit_signal(bus.get(), nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                     "Update", g_variant_new("(sa{sv})", uri.c_str(), &props), err.out()))
    return std::string(err.message());
  // Emitting only queues the message; the flush waits until it is written out, so it is not lost
  // if the program ends right after. A failure of the flush is not reported.
  g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  return std::nullopt;
}

}  // namespace

// The shape shared by all monitor answers. The work area is missing here because Monitor does not
// carry it; monitor_answer adds it.
Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", point(m.x, m.y)},
              {"size", size(m.width, m.height)},
              {"scaleFactor", m.scale_factor}};
}

// Called off the GUI thread this returns an empty list instead of switching threads, so an empty
// result does not prove that there are no monitors.
std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  if (!on_gui_thread()) return out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  // The primary goes in first and the loop skips it by pointer, so it appears once. If none is
  // marked, the first monitor takes that place.
  GdkMonitor* primary = primary_monitor();
  if (primary) out.push_back(monitor_of(primary));
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(d, i); m != primary) out.push_back(monitor_of(m));
  return out;
}

// Returns true once the call has been answered, with an error too, and false without an answer
// when the command is not one of this module's.
bool window_module(Core& core, ModuleCall& call) {
  if (call.command == "get_all_windows") {
    Json labels = Json::array();
    // The lock keeps the window map from changing while it is walked.
    std::lock_guard lock(core.mu);
    for (auto& [label, w] : core.windows) labels.push_back(label);
    call.respond(Answer::ok(std::move(labels)));
    return true;
  }
  auto q = queries().find(call.command);
  if (q == queries().end()) return false;
  // Holding a shared_ptr keeps the window object alive through the query, even if it leaves the
  // map meanwhile.
  std::shared_ptr<GtkWin> win;
  if (auto label = args::text(call.args, "label")) {
    win = core.window(*label);
    // A label that names no window is an error; it does not fall back to the calling window.
    if (!win) return call.respond(Answer::err_text(fmt::format("window not found: {}", *label))), true;
  } else {
    win = call.window ? core.window(call.window->label()) : nullptr;
    if (!win) return call.respond(Answer::err_text("window not found")), true;
  }
  // The object can outlast its GTK window, and the table's functions rely on this check.
  if (!win->window_) return call.respond(Answer::err_text("window not found")), true;
  call.respond(q->second(core, *win, call));
  return true;
}

// ---------------------------------------------------------------------------
// The window's operations for the desktop features.

OpError GtkWin::close() {
  // From another thread the call is only queued. Success then means "queued", and an error found
  // later on the GUI thread does not reach the caller; the operations below work the same way.
  if (!on_gui_thread()) {
    gui([](GtkWin& w) { w.close(); });
    return std::nullopt;
  }
  if (!window_) return std::string("window not found");
  auto core = core_.lock();
  WindowEvent ev{label_, WindowEvent::Kind::CloseRequested};
  // Handlers get the event by reference and can set prevent_close to keep the window. When the
  // core is already gone nobody is asked, and the window closes.
  if (core) core->fire_window_event(ev);
  // window_ is tested again because a handler may have destroyed the window itself.
  if (!ev.prevent_close && window_) gtk_widget_destroy(window_);
  return std::nullopt;
}

// Unlike close, this fires no CloseRequested here, so a handler has no chance to keep the window.
OpError GtkWin::destroy() {
  if (!on_gui_thread()) {
    gui([](GtkWin& w) { gtk_widget_destroy(w.window_); });
    return std::nullopt;
  }
  if (!window_) return std::string("window not found");
  gtk_widget_destroy(window_);
  return std::nullopt;
}

OpError GtkWin::center() {
  if (!on_gui_thread()) {
    gui([](GtkWin& w) { w.center(); });
    return std::nullopt;
  }
  if (!window_) return std::string("window not found");
  GdkMonitor* m = monitor_of_window(window_);
  if (!m) return std::string("no monitor");
  GdkRectangle wa{};
  gdk_monitor_get_workarea(m, &wa);
  Rect r = outer_rect(window_);
  // Centred in the work area, so panels stay uncovered. A work area at 0,27 of 1920x1053 puts an
  // 800x600 frame at 560,253. A frame larger than the area sticks out on both sides: width 2000
  // gives x = -40.
  gtk_window_move(GTK_WINDOW(window_), wa.x + (wa.width - r.width) / 2, wa.y + (wa.height - r.height) / 2);
  return std::nullopt;
}

OpError GtkWin::maximize() {
  if (!on_gui_thread()) {
    gui([](GtkWin& w) { gtk_window_maximize(GTK_WINDOW(w.window_)); });
    return std::nullopt;
  }
  if (!window_) return std::string("window not found");
  gtk_window_maximize(GTK_WINDOW(window_));
  return std::nullopt;
}

OpError GtkWin::set_position(std::int32_t x, std::int32_t y) {
  if (!on_gui_thread()) {
    gui([x, y](GtkWin& w) { w.set_position(x, y); });
    return std::nullopt;
  }
  if (!window_) return std::string("window not found");
  // The toolkit moves in logical pixels; with an integer scale the
  // division is exact for positions that came from the monitor list.
  const int s = scale_of(window_);
  // Other positions round down, also below zero: at scale 2, x = 101 becomes 50 and x = -101
  // becomes -51.
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::floor(double(x) / s)),
                  static_cast<int>(std::floor(double(y) / s)));
  return std::nullopt;
}

OpError GtkWin::set_badge_count(std::optional<std::int64_t> count) {
  auto core = core_.lock();
  if (!core) return std::string("application not running");
  const std::int64_t n = count.value_or(0);
  // No count, zero and negative counts all hide the badge and send 0; a count of 5 shows 5.
  return send_badge(core->desktop_id, n > 0, n > 0 ? n : 0);
}

// ---------------------------------------------------------------------------

std::vector<Monitor> AppImpl::monitors() { return list_monitors(); }

// Returns the id for remove_window_event_handler, or 0 when there is no core or the handler is
// empty. The handler map is changed on the GUI thread only, so from elsewhere the id comes back
// before the handler is in place, and events fired until then miss it.
std::uint64_t AppImpl::add_window_event_handler(std::function<void(WindowEvent&)> handler) {
  auto c = core();
  if (!c || !handler) return 0;
  const std::uint64_t id = c->next_window_event_handler++;
  if (on_gui_thread()) {
    c->window_event_handlers.emplace(id, std::move(handler));
  } else {
    post_gui([c, id, h = std::move(handler)]() mutable { c->window_event_handlers.emplace(id, std::move(h)); });
  }
  return id;
}

// An id that is not registered, such as the 0 of a failed add, is ignored.
void AppImpl::remove_window_event_handler(std::uint64_t id) {
  auto c = core();
  if (!c) return;
  // From another thread it is queued, behind an add queued before it.
  if (on_gui_thread())
    c->window_event_handlers.erase(id);
  else
    post_gui([c, id] { c->window_event_handlers.erase(id); });
}

}  // namespace qdx::shell
