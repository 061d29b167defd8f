// The command reset_local_database.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::app::db_reset {

std::span<const CommandRow> command_rows();

}  // namespace qdx::app::db_reset
