// The autostart module: an XDG autostart entry that starts the program at
// log-in with fixed arguments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qdx::shell::modules {

struct AutostartSettings {
  std::string app_name = "Quendarimox.app";
  // The entry's file in the autostart folder.
  std::string file_name = "quendarimox.app.desktop";
  // Started as: the program, then these.
  std::vector<std::string> args;
  // Empty: the AppImage when run from one, else this program's path.
  std::string program;
};

// The autostart folder: XDG_CONFIG_HOME (when absolute) or ~/.config, plus
// "autostart". Empty when no home folder is known.
std::filesystem::path autostart_dir();

// An Exec line value: each argument quoted where the desktop-entry rules
// need it, "%" doubled, and the whole escaped as a desktop-entry string.
std::string desktop_exec_line(const std::vector<std::string>& argv);

ModuleHandler make_autostart_module(AutostartSettings settings);

}  // namespace qdx::shell::modules
