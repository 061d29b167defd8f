// The managed states and modules the program registers with the shell, in
// start-up order: one list, used by the program's start-up and by qdx-call,
// so that every command finds the same states in both.
#pragma once

#include <functional>
#include <string>

#include "config/app_context.h"
#include "desktop/attachments/saved_files.h"
#include "shell/shell.h"

namespace qdx {

using AddModule = std::function<void(std::string name, shell::ModuleHandler handler)>;

// Manages the states in `states` and hands the modules to add_module, in
// this order: launch::Pending; the http, opener and dialog modules;
// attachments::SavedFiles; the window-state store; the updater and process
// modules; the notification settings; the notification and autostart
// modules; the mail engine.
void register_program_parts(shell::StateMap& states, const AddModule& add_module, const config::AppConfig& cfg);

// The application context, built on a thread with an 8 MiB stack; ends the
// process with exit code 101 when that fails.
config::AppContext build_program_context();

}  // namespace qdx
