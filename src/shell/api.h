// The shell as the rest of the program sees it: windows, events, managed
// state and the call channel. No GTK or WebKit types here, so that command
// code and tests build without them.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"
#include "base/result.h"
#include "base/worker_pool.h"

namespace qdx::shell {

using Json = qdx::Json;
using Bytes = qdx::Bytes;

enum class Theme { Dark };

// One answer to one call: a JSON value, raw bytes, or an error value.
struct Answer {
  enum class Kind { Ok, Raw, Err };
  Kind kind = Kind::Ok;
  Json value;
  Bytes raw;
  // Set when the keys keep the order they were written in; value then holds
  // the same content with sorted keys.
  std::shared_ptr<const qdx::OrderedJson> ordered;
  // Set for an answer whose JSON text is written already; value is then
  // null. A file's bytes as a number array take 16 bytes each as a tree.
  std::shared_ptr<std::string> text;

  static Answer ok(Json v) { return {Kind::Ok, std::move(v), {}}; }
  static Answer ok_ordered(qdx::OrderedJson v) { return with_order(Kind::Ok, std::move(v)); }
  static Answer bytes(Bytes b) { return {Kind::Raw, nullptr, std::move(b)}; }
  static Answer err(Json v) { return {Kind::Err, std::move(v), {}}; }
  static Answer err_ordered(qdx::OrderedJson v) { return with_order(Kind::Err, std::move(v)); }
  static Answer err_text(std::string text) { return err(Json(std::move(text))); }
  // The caller vouches that json is one well-formed JSON value.
  static Answer ok_json_text(std::string json) {
    Answer a{Kind::Ok, nullptr, {}};
    a.text = std::make_shared<std::string>(std::move(json));
    return a;
  }

  // The text the web view receives for a JSON answer (Ok or Err).
  std::string json_text() const { return text ? *text : ordered ? dump(*ordered) : dump(value); }

 private:
  // Converted directly: a round trip through text would hold a large
  // answer (a 60 MiB body) several times over.
  static Answer with_order(Kind kind, qdx::OrderedJson v) {
    Answer a{kind, Json(v), {}};
    a.ordered = std::make_shared<const qdx::OrderedJson>(std::move(v));
    return a;
  }
  template <class J>
  static std::string dump(const J& j) {
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
  }
};

// One-shot answer channel; callable from any thread.
using Responder = std::function<void(Answer)>;

// Request headers; names are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Errors of the native operations below: a short text, or nothing.
using OpError = std::optional<std::string>;

// Straight RGBA pixels, 4 bytes each, rows without padding.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A rectangle in physical pixels.
struct Monitor {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale_factor = 1.0;
};

// What the window-event handlers see; set prevent_close on CloseRequested
// to keep the window open.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  std::string label;
  Kind kind;
  bool prevent_close = false;
};

// One entry of a native menu. Entries are made on the GUI thread (App);
// their setters may be called from any thread and take effect there.
class MenuItem {
 public:
  enum class Kind { Normal, Check, Separator, Submenu };
  virtual ~MenuItem() = default;
  virtual Kind kind() const = 0;
  // Handed to the menu handler when the entry is chosen; empty for a separator.
  virtual std::string id() const = 0;
  virtual std::string text() const = 0;
  virtual OpError set_text(std::string text) = 0;
  virtual bool enabled() const = 0;
  virtual OpError set_enabled(bool enabled) = 0;
};

// A native menu: an ordered list of entries. Changes go to every place the
// menu is shown (a tray icon shows them after its set_menu).
class Menu {
 public:
  virtual ~Menu() = default;
  virtual std::vector<std::shared_ptr<MenuItem>> items() const = 0;
  virtual OpError append(std::shared_ptr<MenuItem> item) = 0;
  // position 0 is the top; a position past the end appends.
  virtual OpError insert(std::shared_ptr<MenuItem> item, std::size_t position) = 0;
  // An entry that is not in the menu is an error.
  virtual OpError remove(const std::shared_ptr<MenuItem>& item) = 0;
};

// What a tray icon reports of the pointer. Desktops that show the icon
// through a tray host report few of these, if any.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
  std::string id;  // the icon's id
};

struct TrayIconOptions {
  std::string id;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = false;
  std::string tooltip;
  std::optional<std::string> title;
  std::optional<Image> icon;
  // Both run on the GUI thread.
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

// An icon of the desktop's tray; it stays until removed or the program ends.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual OpError set_tooltip(std::string tooltip) = 0;
  // The text beside the icon; nothing removes it.
  virtual OpError set_title(std::optional<std::string> title) = 0;
  virtual OpError set_menu(std::shared_ptr<Menu> menu) = 0;
  virtual OpError set_icon(std::optional<Image> icon) = 0;
  virtual OpError set_visible(bool visible) = 0;
  // Whether a tray host took the icon (as far as the desktop told so far).
  virtual bool connected() const = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  // Safe from any thread: the work is carried out on the GUI thread.
  // Failures of these are ignored by every caller, so they report nothing.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void set_theme(std::optional<Theme> theme) = 0;
  virtual void navigate(std::string url) = 0;
  virtual void set_spellcheck(bool enabled, std::vector<std::string> languages) = 0;
  virtual void allow_audio_capture() = 0;

  // Answers the shell's error text when the title cannot be set.
  virtual std::optional<std::string> set_title(std::string title) = 0;

  // Like the user's close: the close-requested handlers may stop it.
  virtual OpError close() { return std::string("not supported"); }
  // Closes the window without asking the close-requested handlers.
  virtual OpError destroy() { return std::string("not supported"); }
  virtual OpError center() { return std::string("not supported"); }
  virtual OpError maximize() { return std::string("not supported"); }
  // The outer position in physical pixels.
  virtual OpError set_position(std::int32_t x, std::int32_t y) {
    (void)x, (void)y;
    return std::string("not supported");
  }
  // The launcher badge of the application's desktop entry; nothing removes it.
  virtual OpError set_badge_count(std::optional<std::int64_t> count) {
    (void)count;
    return std::string("not supported");
  }

  // Geometry as the recorder of separate windows reads it: inner sizes and
  // positions in physical pixels. GUI thread only; nothing elsewhere or
  // when the platform cannot tell.
  enum class GeometryEvent { Resized, Moved, CloseRequested };
  virtual std::optional<double> scale_factor() { return std::nullopt; }
  virtual std::optional<bool> is_maximized() { return std::nullopt; }
  virtual std::optional<bool> is_minimized() { return std::nullopt; }
  virtual std::optional<bool> is_visible() { return std::nullopt; }
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size() { return std::nullopt; }
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> outer_position() { return std::nullopt; }
  // Called on the GUI thread for the geometry events of this window.
  // Resized and Moved come once the window manager's burst of changes has
  // been handled (several changes may make one event), so a reading then
  // sees the state the window has reached, not a step on the way.
  virtual void on_geometry_event(std::function<void(GeometryEvent)>) {}
};

// How a separate window is built (logical pixels).
struct WindowSpec {
  std::string label;
  std::string url;  // page path inside the embedded web interface
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  bool visible = false;
  bool focus = false;
  // Centred on the screen when it opens.
  bool center = false;
  // The window stays above its owner and belongs to it; building fails
  // when the owner is gone by then.
  std::shared_ptr<Window> owner;
  // Called with the URL of every navigation; false refuses it.
  std::function<bool(const std::string&)> navigation;
};

// Managed state: one value per type, registered before the first call.
class StateMap {
 public:
  template <class T, class... Args>
  void manage(Args&&... args) {
    std::lock_guard lock(mu_);
    values_.try_emplace(std::type_index(typeid(T)),
                        std::make_shared<T>(std::forward<Args>(args)...));
  }
  // Null when the state was never registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The application handle; shared, usable from any thread.
class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Events to every window that listens, or to one window.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // Queues fn on the GUI thread; false when the loop no longer runs.
  virtual bool run_on_gui(std::function<void()> fn) = 0;
  virtual void exit(int code) = 0;
  virtual StateMap& state() = 0;

  // Menus and tray icons; made on the GUI thread only.
  virtual qdx::Result<std::shared_ptr<MenuItem>, std::string> menu_item(std::string id, std::string text,
                                                                         bool enabled) {
    (void)id, (void)text, (void)enabled;
    return qdx::err(std::string("not supported"));
  }
  virtual qdx::Result<std::shared_ptr<MenuItem>, std::string> menu_separator() {
    return qdx::err(std::string("not supported"));
  }
  virtual qdx::Result<std::shared_ptr<Menu>, std::string> menu(std::vector<std::shared_ptr<MenuItem>> items) {
    (void)items;
    return qdx::err(std::string("not supported"));
  }
  // Fails when the desktop has no tray library or the id is taken.
  virtual qdx::Result<std::shared_ptr<TrayIcon>, std::string> tray_icon(TrayIconOptions options) {
    (void)options;
    return qdx::err(std::string("not supported"));
  }
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) {
    (void)id;
    return nullptr;
  }
  virtual std::shared_ptr<TrayIcon> remove_tray_by_id(std::string_view id) {
    (void)id;
    return nullptr;
  }
  virtual std::optional<Image> default_window_icon() { return std::nullopt; }
  // Monitors in physical pixels, the primary first; empty off the GUI thread.
  virtual std::vector<Monitor> monitors() { return {}; }
  // Handlers run on the GUI thread, in the order added, after the one given
  // to the builder; any of them may stop a close. The id takes one back.
  virtual std::uint64_t add_window_event_handler(std::function<void(WindowEvent&)> handler) {
    (void)handler;
    return 0;
  }
  virtual void remove_window_event_handler(std::uint64_t id) { (void)id; }

  // GUI thread only. Refuses a label that is taken; the error text of the
  // shell otherwise.
  virtual std::variant<std::shared_ptr<Window>, std::string> build_window(const WindowSpec&) {
    return std::string("windows cannot be built here");
  }
};

// Blocking work (a file, a child process, a D-Bus call, a transfer) off the
// GUI thread: work runs on the process's one bounded worker pool
// (qdx::shared_workers), then `then`, when given, on the GUI thread through
// app's run_on_gui, so that a headless stand-in of the loop serves too.
// Callable from any thread. False when the pool takes no work now (the
// program is ending); then neither runs.
//
// The shell stops and joins the pool when its loop ends; work that may wait
// long (for a peer, for the user) must end then: it registers a waking hook
// with qdx::shared_workers().add_stop_hook or looks at stopping().
inline bool run_off_gui(const std::shared_ptr<App>& app, std::function<void()> work,
                        std::function<void()> then = {}) {
  std::weak_ptr<App> weak = app;
  return qdx::shared_workers().post([weak, work = std::move(work), then = std::move(then)]() mutable {
    work();
    work = nullptr;
    if (!then) return;
    if (auto a = weak.lock()) a->run_on_gui(std::move(then));
  });
}

// One call of an own command, as the shell hands it to the dispatcher.
struct Invocation {
  std::string name;
  std::variant<Json, Bytes> payload;
  Headers headers;
  // Null when the calling web view is not the web view of a whole window.
  std::shared_ptr<Window> window;
  std::shared_ptr<App> app;
  Responder respond;
  // Keys the payload's text held twice in one object (see parse_json_text).
  std::vector<qdx::RepeatedKey> repeated_keys;
};

// Answers true when it knows the name; then it answers the call itself.
using InvokeHandler = std::function<bool(Invocation&)>;

// Desktop services for the native parts (attachments, imports): no window is
// granted the module commands behind them. GTK stays in the shell.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "pdf"
};
struct FileDialogOptions {
  std::string title;
  std::string folder;     // start folder; empty: the toolkit's choice
  std::string file_name;  // suggested name of a save dialog
  std::vector<FileFilter> filters;
  bool multiple = false;   // open: several files
  bool directory = false;  // open: folders instead of files
};
// The chosen local paths, empty when the user cancelled; or the dialog's
// error text (a choice that is not a local file, no GUI).
using FileDialogResult = qdx::Result<std::vector<std::string>, std::string>;
using FileDialogDone = std::function<void(FileDialogResult)>;
// Callable from any thread. The dialog is shown on the GUI thread, through
// the desktop's file-chooser portal when the desktop has one and GTK's own
// dialog otherwise, modal to parent when given; done runs once, on the GUI
// thread.
void show_open_dialog(App& app, std::shared_ptr<Window> parent, FileDialogOptions options, FileDialogDone done);
void show_save_dialog(App& app, std::shared_ptr<Window> parent, FileDialogOptions options, FileDialogDone done);

// With the desktop's default program for the file's type.
qdx::Result<qdx::Unit, std::string> open_path(const std::string& path);
// The file manager shows the folder with the file selected (or, without a
// file manager on the session bus, the folder).
qdx::Result<qdx::Unit, std::string> reveal_item_in_dir(const std::string& path);

// The CLIPBOARD selection offers one file, as a copy, to other programs:
// "x-special/gnome-copied-files" ("copy", a line feed, the URI),
// "text/uri-list" (the URI and CR LF) and "UTF8_STRING" (the URI); the
// clipboard manager, if any, is asked to keep it after the program ends.
// GUI thread only. False when the toolkit refused the offer.
bool offer_clipboard_file(const std::string& uri);

// A drag of files out of a window: the URIs as "text/uri-list", copy as the
// only action, png as the icon (hot spot top left; the toolkit's own icon
// when the bytes do not decode). GUI thread only. done runs once on the GUI
// thread with the outcome, or at once with an error text when the drag
// cannot start.
enum class DragOutcome { Dropped, Cancelled };
using DragDone = std::function<void(qdx::Result<DragOutcome, std::string>)>;
void start_file_drag(Window& from, std::vector<std::string> uris, const Bytes& png, DragDone done);

// The updater module's check and download for the native self-update: the
// settings are those the module was registered with. An offer names the
// package and its signature text (base64 of a minisign signature file, as
// the manifest gave it).
struct UpdateCheck {
  std::string version;
  std::string url;
  std::string signature;
};
// Nothing when no newer release is offered; an error text when no updater
// module is registered or the check fails.
qdx::Result<std::optional<UpdateCheck>, std::string> check_for_update();
// The package's bytes, only once its signature verified with the
// program's key; otherwise the module's text.
qdx::Result<std::string, std::string> download_update(const UpdateCheck& update);
// Stages the verified bytes and the offer's signature text in the updater's
// staging folder and hands the package to the privileged install mode
// (pkexec); blocks until that has ended, so it belongs on the worker pool.
// One hand-over at a time. The staging folder goes once pkexec has ended;
// otherwise the module's text.
qdx::Result<qdx::Unit, std::string> install_update(const UpdateCheck& update, const std::string& bytes);

}  // namespace qdx::shell
