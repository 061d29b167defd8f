// The quick-action labels command.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::desktop::desktop_entry {

std::span<const CommandRow> command_rows();

}  // namespace qdx::desktop::desktop_entry
