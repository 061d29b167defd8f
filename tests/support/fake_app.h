// A qdx::shell::App without windows for tests and benchmarks: GUI jobs run at
// once, events are recorded, windows can be put in by label, and the desktop
// services are the test's stand-ins.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/api/app.h"
#include "shell/api/desktop.h"
#include "shell/api/state.h"

namespace qdx::test {

// A window that does nothing but carry its label.
class FakeWindow : public qdx::shell::Window {
 public:
  // The label given here is not what FakeApp looks up; that is the label passed to put_window.
  explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void show() override {}
  void hide() override {}
  void unminimize() override {}
  void set_focus() override {}
  void set_theme(std::optional<qdx::shell::Theme>) override {}
  void navigate(std::string) override {}
  void set_spellcheck(bool, std::vector<std::string>) override {}
  void allow_audio_capture() override {}
  // An empty optional reports no error.
  std::optional<std::string> set_title(std::string) override { return std::nullopt; }

 private:
  std::string label_;
};

// Desktop services that call the stand-ins a test sets; one left unset
// answers the interface's default, as a program without a desktop does.
class FakeDesktop : public qdx::shell::DesktopServices {
 public:
  using Outcome = qdx::Result<qdx::Unit, std::string>;
  std::function<void(std::shared_ptr<qdx::shell::Window>, qdx::shell::FileDialogOptions,
                     qdx::shell::FileDialogDone)>
      on_open_dialog, on_save_dialog;
  std::function<Outcome(const std::string&)> on_open_path, on_reveal_item_in_dir;
  std::function<bool(const std::string&)> on_offer_clipboard_file;
  std::function<void(qdx::shell::Window&, std::vector<std::string>, const qdx::Bytes&, qdx::shell::DragDone)>
      on_start_file_drag;
  std::function<qdx::Result<std::optional<qdx::shell::UpdateCheck>, std::string>()> on_check_for_update;
  std::function<qdx::Result<std::string, std::string>(const qdx::shell::UpdateCheck&)> on_download_update;
  std::function<Outcome(const qdx::shell::UpdateCheck&, const std::string&)> on_install_update;

  // The fallback names the base class explicitly, since a plain call would come back to this
  // override. The same holds for the other services below.
  void show_open_dialog(std::shared_ptr<qdx::shell::Window> parent, qdx::shell::FileDialogOptions options,
                        qdx::shell::FileDialogDone done) override {
    if (!on_open_dialog) return DesktopServices::show_open_dialog(parent, std::move(options), std::move(done));
    on_open_dialog(std::move(parent), std::move(options), std::move(done));
  }
  void show_save_dialog(std::shared_ptr<qdx::shell::Window> parent, qdx::shell::FileDialogOptions options,
                        qdx::shell::FileDialogDone done) override {
    if (!on_save_dialog) return DesktopServices::show_save_dialog(parent, std::move(options), std::move(done));
    on_save_dialog(std::move(parent), std::move(options), std::move(done));
  }
  Outcome open_path(const std::string& path) override {
    return on_open_path ? on_open_path(path) : DesktopServices::open_path(path);
  }
  void reveal_item_in_dir(const std::string& path, qdx::shell::RevealDone done) override {
    if (!on_reveal_item_in_dir) return DesktopServices::reveal_item_in_dir(path, std::move(done));
    done(on_reveal_item_in_dir(path));
  }
  bool offer_clipboard_file(const std::string& uri) override {
    return on_offer_clipboard_file ? on_offer_clipboard_file(uri) : DesktopServices::offer_clipboard_file(uri);
  }
  void start_file_drag(qdx::shell::Window& from, std::vector<std::string> uris, const qdx::Bytes& png,
                       qdx::shell::DragDone done) override {
    if (!on_start_file_drag) return DesktopServices::start_file_drag(from, std::move(uris), png, std::move(done));
    on_start_file_drag(from, std::move(uris), png, std::move(done));
  }
  // The three update steps are replaced separately, so a test can set a successful check and leave
  // the download to the default answer.
  qdx::Result<std::optional<qdx::shell::UpdateCheck>, std::string> check_for_update() override {
    return on_check_for_update ? on_check_for_update() : DesktopServices::check_for_update();
  }
  qdx::Result<std::string, std::string> download_update(const qdx::shell::UpdateCheck& update) override {
    return on_download_update ? on_download_update(update) : DesktopServices::download_update(update);
  }
  Outcome install_update(const qdx::shell::UpdateCheck& update, const std::string& bytes) override {
    return on_install_update ? on_install_update(update, bytes) : DesktopServices::install_update(update, bytes);
  }
};

// The mutex guards the window map and the recorded events, so emits may come from several threads.
// The state map, the desktop and the emit hook are handed out or used without it.
class FakeApp : public qdx::shell::App {
 public:
  struct Event {
    std::string target;  // empty: to all windows
    std::string name;
    qdx::shell::Json payload;
  };

  std::shared_ptr<qdx::shell::Window> window(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    // An unknown label gives null. The shared pointer keeps a found window alive even if the test
    // then replaces it.
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<qdx::shell::Window>> windows() override {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<qdx::shell::Window>> out;
    // The map is sorted, so windows come in label order, not in the order they were put in:
    // "compose" before "main".
    for (auto& [l, w] : windows_) out.push_back(w);
    return out;
  }
  void emit(std::string_view event, const qdx::shell::Json& payload) override {
    // The hook runs before the lock is taken, so it may itself call events() or emit_to() without
    // a deadlock. It will not find the current event there yet, and with several emitting threads
    // the hooks may run in another order than the events are recorded.
    if (on_emit) on_emit(event, payload);
    std::lock_guard lock(mu_);
    events_.push_back({"", std::string(event), payload});
  }
  // Only records: the hook is not called, and the label need not belong to a window that was put
  // in.
  void emit_to(std::string_view label, std::string_view event, const qdx::shell::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(label), std::string(event), payload});
  }
  // The job has finished by the time this returns, on the calling thread, whichever that is. No
  // lock is held meanwhile, so the job may use the app freely.
  bool run_on_gui(std::function<void()> fn) override {
    fn();
    return true;
  }
  // Does nothing, so the test process lives on after the code under test asks to quit.
  void exit(int) override {}
  qdx::shell::StateMap& state() override { return state_; }
  qdx::shell::DesktopServices& desktop() override { return fake_desktop; }

  // Called on every emit to all windows, on the emitting thread, before the
  // event is recorded (a benchmark stamps the arrival time here). Set it
  // before the first event can come.
  std::function<void(std::string_view event, const qdx::shell::Json& payload)> on_emit;
  // Set before the first call that may reach it.
  FakeDesktop fake_desktop;

  void put_window(std::string label, std::shared_ptr<qdx::shell::Window> w) {
    std::lock_guard lock(mu_);
    // A second window under the same label replaces the first.
    windows_[std::move(label)] = std::move(w);
  }
  // Returns a copy taken under the lock. Nothing is cleared, so a later call returns the earlier
  // events again, followed by the new ones.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<qdx::shell::Window>> windows_;
  std::vector<Event> events_;
  qdx::shell::StateMap state_;
};

}  // namespace qdx::test
