// The mail_window_ commands.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::app::windows {

std::span<const CommandRow> command_rows();

}  // namespace qdx::app::windows
