// The shell's insides, shared by shell.cpp and the built-in modules in
// modules/: windows, the core with its tables, and the application handle.
// GTK and WebKit types appear here, so only the shell's own .cpp files may
// include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/glib_owner.h"
#include "shell/asset_cache.h"
#include "shell/body_reader.h"
#include "shell/desktop_services.h"
#include "shell/limits.h"
#include "shell/native_window.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace qdx::shell {

class Resources;
class TrayHost;

// Runs fn later on the GUI thread, never inline.
inline void post_gui(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The thread that initialised GTK; it stays the GUI thread also while the
// loop is not running (before run, after it ended).
inline std::atomic<std::thread::id> gui_thread{};

inline bool on_gui_thread() {
  return g_main_context_is_owner(g_main_context_default()) || std::this_thread::get_id() == gui_thread.load();
}

// Pages of the app scheme: their origin and the base of their URIs.
inline constexpr std::string_view kOrigin = "app://localhost";
inline constexpr std::string_view kPageBase = "app://localhost/";

// Response bodies that GLib reads straight from the value they own.
qdx::GBytesOwner bytes_of(std::string s);
qdx::GBytesOwner bytes_of(Bytes b);
qdx::GBytesOwner bytes_of(AssetCache::Body b);
// Answers a request of the app scheme; GUI thread only.
void finish_request(WebKitURISchemeRequest* req, int status, const char* content_type, qdx::GBytesOwner body,
                    bool allow_any_origin, const std::string* csp);

struct Core;

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(std::weak_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  void show() override {
    gui([](GtkWin& w) { gtk_widget_show_all(w.window_); });
  }
  void hide() override {
    gui([](GtkWin& w) { gtk_widget_hide(w.window_); });
  }
  void unminimize() override {
    gui([](GtkWin& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
  }
  void set_focus() override {
    gui([](GtkWin& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
  }
  // GTK 3 keeps the dark preference per program. No theme undoes the
  // program's own value, so the user's setting (settings.ini, XSETTINGS)
  // shows again; FALSE would force a light window on a user who prefers dark.
  void set_theme(std::optional<Theme> theme) override {
    gui([theme](GtkWin&) {
      GtkSettings* settings = gtk_settings_get_default();
      if (!settings) return;
      if (theme == Theme::Dark)
        g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
      else
        gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    });
  }
  void navigate(std::string url) override {
    gui([url = std::move(url)](GtkWin& w) { webkit_web_view_load_uri(w.view_, url.c_str()); });
  }
  void set_spellcheck(bool enabled, std::vector<std::string> languages) override {
    gui([enabled, languages = std::move(languages)](GtkWin& w) {
      WebKitWebContext* ctx = webkit_web_view_get_context(w.view_);
      if (!ctx) return;
      webkit_web_context_set_spell_checking_enabled(ctx, enabled);
      if (languages.empty()) return;
      std::vector<const gchar*> list;
      for (const auto& l : languages) list.push_back(l.c_str());
      list.push_back(nullptr);
      webkit_web_context_set_spell_checking_languages(ctx, list.data());
    });
  }
  void allow_audio_capture() override {
    gui([](GtkWin& w) {
      if (WebKitSettings* s = webkit_web_view_get_settings(w.view_))
        webkit_settings_set_enable_media_stream(s, TRUE);
      g_signal_connect(w.view_, "permission-request", G_CALLBACK(&GtkWin::on_permission_request),
                       nullptr);
    });
  }
  std::optional<std::string> set_title(std::string title) override {
    if (on_gui_thread()) {
      if (!window_) return std::string("window not found");
      gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
      return std::nullopt;
    }
    gui([title = std::move(title)](GtkWin& w) {
      gtk_window_set_title(GTK_WINDOW(w.window_), title.c_str());
    });
    return std::nullopt;
  }

  // Microphone only: a page may record audio for dictation, never video.
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media))
      webkit_permission_request_allow(req);
    else
      webkit_permission_request_deny(req);
    return TRUE;
  }

  // Work on the GUI thread while the widgets still exist.
  template <class F>
  void gui(F fn) {
    auto self = weak_from_this();
    auto run = [self, fn = std::move(fn)]() {
      if (auto w = self.lock(); w && w->window_) fn(*w);
    };
    if (on_gui_thread())
      run();
    else
      post_gui(std::move(run));
  }

  // The core is going away: no signal may reach this object any more, and
  // the window goes with it.
  void detach() {
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    view_ = nullptr;
    if (GtkWidget* w = std::exchange(window_, nullptr)) gtk_widget_destroy(w);
    page_->end();
  }

  // Geometry of separate windows, read on the GUI thread.
  std::optional<double> scale_factor() override {
    if (!on_gui_thread() || !window_) return std::nullopt;
    return static_cast<double>(std::max(1, gtk_widget_get_scale_factor(window_)));
  }
  std::optional<bool> is_maximized() override {
    if (!on_gui_thread() || !window_) return std::nullopt;
    return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
  }
  std::optional<bool> is_minimized() override {
    if (!on_gui_thread() || !window_) return std::nullopt;
    GdkWindow* g = gtk_widget_get_window(window_);
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  std::optional<bool> is_visible() override {
    if (!on_gui_thread() || !window_) return std::nullopt;
    return gtk_widget_get_visible(window_) != FALSE;
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size() override {
    if (!on_gui_thread() || !window_) return std::nullopt;
    int w = 0, h = 0, scale = std::max(1, gtk_widget_get_scale_factor(window_));
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return std::pair<std::uint32_t, std::uint32_t>(static_cast<std::uint32_t>(std::max(0, w * scale)),
                                                   static_cast<std::uint32_t>(std::max(0, h * scale)));
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> outer_position() override {
    if (!on_gui_thread() || !window_) return std::nullopt;
    int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    if (GdkWindow* g = gtk_widget_get_window(window_); g && gtk_widget_get_mapped(window_)) {
      GdkRectangle r;
      gdk_window_get_frame_extents(g, &r);
      return std::pair<std::int32_t, std::int32_t>(r.x * scale, r.y * scale);
    }
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return std::pair<std::int32_t, std::int32_t>(x * scale, y * scale);
  }
  void on_geometry_event(std::function<void(GeometryEvent)> fn) override {
    std::lock_guard lock(geometry_mu_);
    geometry_handlers_.push_back(std::move(fn));
  }
  // A window manager moves a window to the corner before it says it is
  // maximised (and back before it says it is not): readings in between are
  // neither normal nor maximised. The events are told once the events the
  // window manager sent with them have been handled.
  void geometry_changed(bool resized, bool moved) {
    pending_resized_ = pending_resized_ || resized;
    pending_moved_ = pending_moved_ || moved;
    if (settle_pending_ || !(pending_resized_ || pending_moved_)) return;
    settle_pending_ = true;
    auto* weak = new std::weak_ptr<GtkWin>(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer p) -> gboolean {
          auto w = static_cast<std::weak_ptr<GtkWin>*>(p)->lock();
          if (!w) return G_SOURCE_REMOVE;
          w->settle_pending_ = false;
          const bool resized = std::exchange(w->pending_resized_, false);
          const bool moved = std::exchange(w->pending_moved_, false);
          if (!w->window_) return G_SOURCE_REMOVE;
          if (resized) w->geometry_event(GeometryEvent::Resized);
          if (moved) w->geometry_event(GeometryEvent::Moved);
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer p) { delete static_cast<std::weak_ptr<GtkWin>*>(p); });
  }
  void geometry_event(GeometryEvent ev) {
    std::vector<std::function<void(GeometryEvent)>> handlers;
    {
      std::lock_guard lock(geometry_mu_);
      handlers = geometry_handlers_;
    }
    for (auto& h : handlers) h(ev);
  }

  // Operations of the desktop features and the window module (window.cpp).
  OpError close() override;
  OpError destroy() override;
  OpError center() override;
  OpError maximize() override;
  OpError set_position(std::int32_t x, std::int32_t y) override;
  OpError set_badge_count(std::optional<std::int64_t> count) override;

  std::weak_ptr<Core> core_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<bool(const std::string&)> navigation_;
  // The page shown now; replaced on the GUI thread when a load starts.
  std::shared_ptr<Page> page_ = std::make_shared<Page>();
  bool maximizable_ = true;
  bool minimizable_ = true;
  std::mutex geometry_mu_;
  std::vector<std::function<void(GeometryEvent)>> geometry_handlers_;
  int last_x_ = INT32_MIN, last_y_ = INT32_MIN, last_w_ = -1, last_h_ = -1;
  bool pending_resized_ = false, pending_moved_ = false, settle_pending_ = false;
};

struct Core : std::enable_shared_from_this<Core> {
  config::AppContext ctx;
  std::string csp;
  std::shared_ptr<StateMap> state;
  std::map<std::string, ModuleHandler, std::less<>> modules;
  std::function<void(App&, WindowEvent&)> window_event;
  InvokeHandler invoke;
  std::function<qdx::Result<qdx::Unit, std::string>(App&)> setup;
  std::function<void(App&, RunEvent)> on_run_event;
  std::unique_ptr<SingleInstance> single_instance;

  std::unique_ptr<AssetCache> assets;
  std::shared_ptr<App> handle;
  qdx::GObjectRef<WebKitWebContext> web_context;
  std::atomic<bool> running{false};
  std::atomic<bool> exiting{false};
  int exit_code = 0;
  bool setup_done = false;

  std::mutex mu;  // windows and listeners
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> windows;
  // label -> event -> handler ids of the page currently shown
  std::map<std::string, std::map<std::string, std::set<std::int64_t>, std::less<>>, std::less<>> listeners;

  // Built-in modules' state (resources.h, tray.h), made with the core.
  std::shared_ptr<Resources> resources;
  std::shared_ptr<TrayHost> trays;
  // Handlers added at run time, by id in the order added (GUI thread only).
  std::map<std::uint64_t, std::function<void(WindowEvent&)>> window_event_handlers;
  std::atomic<std::uint64_t> next_window_event_handler{1};
  // The application's launcher entry ("<package>.desktop") for badges.
  std::string desktop_id;

  ~Core();

  void fire_window_event(WindowEvent& ev) {
    // The geometry recorder of a separate window reads it before it goes.
    if (ev.kind == WindowEvent::Kind::CloseRequested)
      if (auto w = window(ev.label)) w->geometry_event(Window::GeometryEvent::CloseRequested);
    if (window_event) window_event(*handle, ev);
    // A copy: a handler may add or remove handlers.
    auto handlers = window_event_handlers;
    for (auto& [id, h] : handlers) h(ev);
  }

  std::shared_ptr<GtkWin> window(std::string_view label) {
    std::lock_guard lock(mu);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  std::shared_ptr<GtkWin> window_of(WebKitWebView* view) {
    std::lock_guard lock(mu);
    for (auto& [label, w] : windows)
      if (w->view_ == view) return w;
    return nullptr;
  }

  void emit(std::optional<std::string_view> target, std::string_view event, const Json& payload) {
    std::vector<std::shared_ptr<GtkWin>> to;
    {
      std::lock_guard lock(mu);
      for (auto& [label, w] : windows) {
        if (target && label != *target) continue;
        auto l = listeners.find(label);
        if (l == listeners.end()) continue;
        auto e = l->second.find(event);
        if (e == l->second.end() || e->second.empty()) continue;
        to.push_back(w);
      }
    }
    if (to.empty()) return;
    Json msg = {{"event", std::string(event)}, {"payload", payload}};
    std::string script = "window.__QDX__&&window.__QDX__.__dispatch(" +
                         msg.dump(-1, ' ', true, Json::error_handler_t::replace) + ")";
    for (auto& w : to) {
      w->gui([script](GtkWin& win) {
        webkit_web_view_evaluate_javascript(win.view_, script.c_str(), -1, nullptr,
                                            "app://localhost/__qdx/event", nullptr, nullptr, nullptr);
      });
    }
  }

  void request_exit(int code) {
    if (exiting.exchange(true)) return;
    post_gui([self = shared_from_this(), code] {
      self->exit_code = code;
      if (self->on_run_event) self->on_run_event(*self->handle, RunEvent::ExitRequested);
      limit_toolkit_clipboard_store(Limits::standard());
      gtk_main_quit();
    });
  }

  void ensure_web_context();
  void handle_scheme_request(WebKitURISchemeRequest* req);
  void handle_ipc(WebKitURISchemeRequest* req, std::string name);
  struct Call;
  void body_read(std::shared_ptr<Call> call, qdx::Result<BodyPieces, BodyError> body);
  void dispatch(Call& call, std::variant<Json, Bytes> payload, std::vector<qdx::RepeatedKey> repeated = {});
};

class AppImpl final : public App {
 public:
  AppImpl(std::weak_ptr<Core> core, std::shared_ptr<StateMap> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  std::shared_ptr<Window> window(std::string_view label) override {
    auto c = core_.lock();
    return c ? c->window(label) : nullptr;
  }
  std::vector<std::shared_ptr<Window>> windows() override {
    std::vector<std::shared_ptr<Window>> out;
    if (auto c = core_.lock()) {
      std::lock_guard lock(c->mu);
      for (auto& [l, w] : c->windows) out.push_back(w);
    }
    return out;
  }
  void emit(std::string_view event, const Json& payload) override {
    if (auto c = core_.lock()) c->emit(std::nullopt, event, payload);
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    if (auto c = core_.lock()) c->emit(label, event, payload);
  }
  bool run_on_gui(std::function<void()> fn) override {
    auto c = core_.lock();
    if (!c || !c->running) return false;
    post_gui(std::move(fn));
    return true;
  }
  void exit(int code) override {
    if (auto c = core_.lock()) c->request_exit(code);
  }
  // The handle keeps the states, so a task that outlives the core still
  // finds them.
  StateMap& state() override { return *state_; }
  DesktopServices& desktop() override { return desktop_; }
  std::shared_ptr<Core> core() const { return core_.lock(); }

  // Menus and tray icons (menu.cpp, tray.cpp), monitors (window.cpp).
  qdx::Result<std::shared_ptr<MenuItem>, std::string> menu_item(std::string id, std::string text,
                                                                 bool enabled) override;
  qdx::Result<std::shared_ptr<MenuItem>, std::string> menu_separator() override;
  qdx::Result<std::shared_ptr<Menu>, std::string> menu(std::vector<std::shared_ptr<MenuItem>> items) override;
  qdx::Result<std::shared_ptr<TrayIcon>, std::string> tray_icon(TrayIconOptions options) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override;
  std::shared_ptr<TrayIcon> remove_tray_by_id(std::string_view id) override;
  std::optional<Image> default_window_icon() override;
  std::vector<Monitor> monitors() override;
  std::variant<std::shared_ptr<Window>, std::string> build_window(const WindowSpec& spec) override;
  std::uint64_t add_window_event_handler(std::function<void(WindowEvent&)> handler) override;
  void remove_window_event_handler(std::uint64_t id) override;

 private:
  std::weak_ptr<Core> core_;
  std::shared_ptr<StateMap> state_;
  NativeDesktop desktop_{*this};
};

}  // namespace qdx::shell
