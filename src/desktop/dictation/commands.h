// The local dictation commands.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::desktop::dictation {

std::span<const CommandRow> command_rows();

}  // namespace qdx::desktop::dictation
