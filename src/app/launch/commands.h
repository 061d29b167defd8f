// The launch commands: launch_take, launch_read.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::app::launch {

std::span<const CommandRow> command_rows();

}  // namespace qdx::app::launch
