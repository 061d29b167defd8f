// The shell's desktop services: what App::desktop() reaches in the running
// program. The functions are the shell's own (its modules and tests call
// them directly); features see only shell/api/desktop.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/api/app.h"
#include "shell/api/desktop.h"

namespace qdx::shell {

// dialog.cpp: modal to parent when given; app carries the dialog to the
// GUI thread.
void show_open_dialog(App& app, std::shared_ptr<Window> parent, FileDialogOptions options, FileDialogDone done);
void show_save_dialog(App& app, std::shared_ptr<Window> parent, FileDialogOptions options, FileDialogDone done);

// opener.cpp: absolute paths of existing files only.
qdx::Result<qdx::Unit, std::string> open_path(const std::string& path);
qdx::Result<qdx::Unit, std::string> reveal_item_in_dir(const std::string& path);
// The same without blocking: the calls run on the thread's default context
// (the GUI loop on the GUI thread) and done runs there with the outcome.
void reveal_item_in_dir(const std::string& path, RevealDone done);

// file_transfer.cpp; GUI thread only.
bool offer_clipboard_file(const std::string& uri);
void start_file_drag(Window& from, std::vector<std::string> uris, const Bytes& png, DragDone done);

// updater.cpp: through the updater module registered last.
qdx::Result<std::optional<UpdateCheck>, std::string> check_for_update();
qdx::Result<std::string, std::string> download_update(const UpdateCheck& update);
qdx::Result<qdx::Unit, std::string> install_update(const UpdateCheck& update, const std::string& bytes);

// The services of one application handle.
class NativeDesktop final : public DesktopServices {
 public:
  explicit NativeDesktop(App& app) : app_(app) {}
  void show_open_dialog(std::shared_ptr<Window> parent, FileDialogOptions options, FileDialogDone done) override {
    shell::show_open_dialog(app_, std::move(parent), std::move(options), std::move(done));
  }
  void show_save_dialog(std::shared_ptr<Window> parent, FileDialogOptions options, FileDialogDone done) override {
    shell::show_save_dialog(app_, std::move(parent), std::move(options), std::move(done));
  }
  qdx::Result<qdx::Unit, std::string> open_path(const std::string& path) override { return shell::open_path(path); }
  void reveal_item_in_dir(const std::string& path, RevealDone done) override {
    shell::reveal_item_in_dir(path, std::move(done));
  }
  bool offer_clipboard_file(const std::string& uri) override { return shell::offer_clipboard_file(uri); }
  void start_file_drag(Window& from, std::vector<std::string> uris, const Bytes& png, DragDone done) override {
    shell::start_file_drag(from, std::move(uris), png, std::move(done));
  }
  qdx::Result<std::optional<UpdateCheck>, std::string> check_for_update() override {
    return shell::check_for_update();
  }
  qdx::Result<std::string, std::string> download_update(const UpdateCheck& update) override {
    return shell::download_update(update);
  }
  qdx::Result<qdx::Unit, std::string> install_update(const UpdateCheck& update, const std::string& bytes) override {
    return shell::install_update(update, bytes);
  }

 private:
  App& app_;
};

}  // namespace qdx::shell
