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

namespace shell {

using Json = qdx::Json;
using Bytes = qdx::Bytes;

enum class Theme { Dark };

// One answer to one call: a JSON value, raw bytes, or an error value.
struct Answer {
  enum class Kind { Ok, Raw, Err };
  Kind kind = Kind::Ok;
  Json value;
  Bytes raw;

  static Answer ok(Json v) { return {Kind::Ok, std::move(v), {}}; }
  static Answer bytes(Bytes b) { return {Kind::Raw, nullptr, std::move(b)}; }
  static Answer err(Json v) { return {Kind::Err, std::move(v), {}}; }
  static Answer err_text(std::string text) { return err(Json(std::move(text))); }
};

// One-shot answer channel; callable from any thread.
using Responder = std::function<void(Answer)>;

// Request headers; names are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Errors of the native operations below: a short text, or nothing.
using OpError = std::optional<std::string>;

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
  // Called on the GUI thread for each geometry event of this window.
  virtual void on_geometry_event(std::function<void(GeometryEvent)>) {}
};

// A rectangle in physical pixels.
struct Monitor {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale_factor = 1.0;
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

  // GUI thread only. Refuses a label that is taken; the error text of the
  // shell otherwise.
  virtual std::variant<std::shared_ptr<Window>, std::string> build_window(const WindowSpec&) {
    return std::string("windows cannot be built here");
  }
  // Monitors in physical pixels, the primary first; empty off the GUI thread.
  virtual std::vector<Monitor> monitors() { return {}; }
};

// One call of an own command, as the shell hands it to the dispatcher.
struct Invocation {
  std::string name;
  std::variant<Json, Bytes> payload;
  Headers headers;
  // Null when the calling web view is not the web view of a whole window.
  std::shared_ptr<Window> window;
  std::shared_ptr<App> app;
  Responder respond;
};

// Answers true when it knows the name; then it answers the call itself.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace shell
