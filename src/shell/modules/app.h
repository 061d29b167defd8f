#pragma once

#include "shell/shell.h"

namespace qdx::shell {
struct Core;
// The application's names and versions, and its own listeners.
bool app_module(Core& core, ModuleCall& call);
// The version of the shell itself.
inline constexpr const char* kShellVersion = "0.1.0";
}  // namespace qdx::shell
