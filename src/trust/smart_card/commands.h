/*
 * Gives the command dispatcher the table of smart-card commands.
 */
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::trust::smart_card {

std::span<const CommandRow> command_rows();

}  // namespace qdx::trust::smart_card
