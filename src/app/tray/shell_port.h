// The tray port over the shell's menus and tray icons.
#pragma once

#include <memory>

#include "app/tray/background.h"

namespace qdx::app::tray {

std::shared_ptr<Port> shell_port(std::weak_ptr<shell::App> app);

}  // namespace qdx::app::tray
