// The policy-file command.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::desktop::policy {

std::span<const CommandRow> command_rows();

}  // namespace qdx::desktop::policy
