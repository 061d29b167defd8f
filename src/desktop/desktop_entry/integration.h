// At every start: the file managers' "send by mail" entries, and for an
// AppImage its desktop entry, kept pointing at the running program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/files/limits.h"

namespace qdx::desktop::desktop_entry {

struct IntegrationEnv {
  std::filesystem::path home;
  std::filesystem::path data;    // XDG_DATA_HOME or ~/.local/share
  std::filesystem::path config;  // XDG_CONFIG_HOME or ~/.config
  std::string program;           // APPIMAGE or the executable, as text
  bool appimage = false;
  std::optional<std::string> path_var;  // PATH

  // Nothing without HOME or a program path.
  static std::optional<IntegrationEnv> from_process();
};

void install_desktop_integration(const IntegrationEnv& env, const files::DesktopToolLimits& limits);
// From the process's environment; reports nothing.
void install_desktop_integration();

}  // namespace qdx::desktop::desktop_entry
