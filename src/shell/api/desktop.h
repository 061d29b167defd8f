// Desktop services for the native parts (attachments, drag-out, the
// self-update), reached through App::desktop(): no window is granted the
// module commands behind them. GTK stays in the shell. Each default answers
// what a feature gets when the service is missing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/api/answer.h"

namespace qdx::shell {

class Window;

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

enum class DragOutcome { Dropped, Cancelled };
using DragDone = std::function<void(qdx::Result<DragOutcome, std::string>)>;
using RevealDone = std::function<void(qdx::Result<qdx::Unit, std::string>)>;

// An offer of the updater module for the native self-update: the package
// and its signature text (base64 of a minisign signature file, as the
// manifest gave it).
struct UpdateCheck {
  std::string version;
  std::string url;
  std::string signature;
};

inline constexpr const char* kNoUpdaterText = "plugin updater not found";

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // Callable from any thread. The dialog is shown on the GUI thread,
  // through the desktop's file-chooser portal when the desktop has one and
  // GTK's own dialog otherwise, modal to parent when given; done runs once,
  // on the GUI thread.
  virtual void show_open_dialog(std::shared_ptr<Window> parent, FileDialogOptions options, FileDialogDone done) {
    (void)parent, (void)options;
    done(qdx::err(std::string(kNoGuiText)));
  }
  virtual void show_save_dialog(std::shared_ptr<Window> parent, FileDialogOptions options, FileDialogDone done) {
    (void)parent, (void)options;
    done(qdx::err(std::string(kNoGuiText)));
  }

  // With the desktop's default program for the file's type.
  virtual qdx::Result<qdx::Unit, std::string> open_path(const std::string& path) {
    (void)path;
    return qdx::err(std::string("not supported"));
  }
  // The file manager shows the folder with the file selected (or, when no
  // file manager owns its name on the session bus, the folder). From the
  // GUI thread, which it does not block: done runs there, once, when the
  // file manager has answered.
  virtual void reveal_item_in_dir(const std::string& path, RevealDone done) {
    (void)path;
    done(qdx::err(std::string("not supported")));
  }

  // The CLIPBOARD selection offers one file, as a copy, to other programs:
  // "x-special/gnome-copied-files" ("copy", a line feed, the URI),
  // "text/uri-list" (the URI and CR LF) and "UTF8_STRING" (the URI); the
  // clipboard manager, if any, is asked to keep it after the program ends.
  // GUI thread only. False when the toolkit refused the offer.
  virtual bool offer_clipboard_file(const std::string& uri) {
    (void)uri;
    return false;
  }

  // A drag of files out of a window: the URIs as "text/uri-list", copy as
  // the only action, png as the icon (hot spot top left; the toolkit's own
  // icon when the bytes do not decode). GUI thread only. done runs once on
  // the GUI thread with the outcome, or at once with an error text when
  // the drag cannot start.
  virtual void start_file_drag(Window& from, std::vector<std::string> uris, const Bytes& png, DragDone done) {
    (void)from, (void)uris, (void)png;
    done(qdx::err(std::string(kNoGuiText)));
  }

  // The updater module's check, download and hand-over, with the settings
  // the module was registered with. Nothing when no newer release is
  // offered; an error text when no updater module is registered or the
  // check fails.
  virtual qdx::Result<std::optional<UpdateCheck>, std::string> check_for_update() {
    return qdx::err(std::string(kNoUpdaterText));
  }
  // The package's bytes, only once its signature verified with the
  // program's key; otherwise the module's text.
  virtual qdx::Result<std::string, std::string> download_update(const UpdateCheck& update) {
    (void)update;
    return qdx::err(std::string(kNoUpdaterText));
  }
  // Stages the verified bytes and the offer's signature text in the
  // updater's staging folder and hands the package to the privileged
  // install mode (pkexec); blocks until that has ended, so it belongs on
  // the worker pool. One hand-over at a time. The staging folder goes once
  // pkexec has ended; otherwise the module's text.
  virtual qdx::Result<qdx::Unit, std::string> install_update(const UpdateCheck& update, const std::string& bytes) {
    (void)update, (void)bytes;
    return qdx::err(std::string(kNoUpdaterText));
  }
};

// The services of a program without a desktop: every one answers its
// default. What App::desktop() gives unless an app has its own.
DesktopServices& no_desktop_services();

}  // namespace qdx::shell
