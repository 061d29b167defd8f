// linux_silent_update_available and linux_silent_update.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::desktop::update {

std::span<const CommandRow> command_rows();

}  // namespace qdx::desktop::update
