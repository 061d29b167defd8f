// The desktop commands: local files, temporary folders.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::desktop::files {

std::span<const CommandRow> command_rows();

}  // namespace qdx::desktop::files
