/*
 * Gives the command dispatcher the table of vault key commands.
 */
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::trust::vault {

std::span<const CommandRow> command_rows();

}  // namespace qdx::trust::vault
