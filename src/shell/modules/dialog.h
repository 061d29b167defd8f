// The dialog module: open, save and message dialogs. The file dialogs go
// through the desktop's file-chooser portal when there is one (GTK's
// native chooser with GTK_USE_PORTAL, which start-up sets when a running or
// startable portal offers the file chooser) and GTK's own dialog otherwise. No window is granted
// these commands; the native parts reach the file dialogs through
// App::desktop().
#pragma once

#include "shell/shell.h"

namespace qdx::shell {
// The answer of a file dialog whose portal failed, told apart from a cancel.
inline constexpr const char* kPortalChooserFailed = "Die Dateiauswahl des Desktops ist nicht erreichbar";
}  // namespace qdx::shell

namespace qdx::shell::modules {

// Reads the options of an open or save call: "title", "defaultPath" (a
// folder, or for save a folder and file name), "filters" ([{name,
// extensions}]), "multiple", "directory". An error text for a bad value.
qdx::Result<FileDialogOptions, std::string> file_dialog_options(const Json& args, bool save);

ModuleHandler make_dialog_module();

}  // namespace qdx::shell::modules
