// The local-editing commands.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::desktop::local_edit {

std::span<const CommandRow> command_rows();

}  // namespace qdx::desktop::local_edit
