// The application and its windows as features see them: windows, events,
// menus and tray icons, the GUI thread. No GTK or WebKit types here, so
// that command code and tests build without them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/api/answer.h"

namespace qdx::shell {

using Json = qdx::Json;

class DesktopServices;
class StateMap;

enum class Theme { Dark };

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
  // Dialogs, opener, clipboard, drag and the updater; without a desktop
  // each of them answers that it is not supported.
  virtual DesktopServices& desktop();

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
// program is ending); then neither runs and respond gets refused, the
// caller's own word for it.
//
// The shell stops and joins the pool when its loop ends; work that may wait
// long (for a peer, for the user) must end then: it holds a qdx::StopHook
// that wakes it or looks at stopping().
bool run_off_gui(const std::shared_ptr<App>& app, std::function<void()> work, const Responder& respond,
                 Answer refused, std::function<void()> then = {});

}  // namespace qdx::shell
