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
#include "base/result.h"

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

}  // namespace shell
