// The command notify_show.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::app::notify {

std::span<const CommandRow> command_rows();

}  // namespace qdx::app::notify
