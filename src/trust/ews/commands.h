// The Exchange relay's commands: ews_http and ews_forget.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::trust::ews {

std::span<const CommandRow> command_rows();

}  // namespace qdx::trust::ews
