// The background_ commands.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::app::tray {

std::span<const CommandRow> command_rows();

}  // namespace qdx::app::tray
