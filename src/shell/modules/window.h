#pragma once

#include <vector>

#include "shell/shell.h"

namespace qdx::shell {
struct Core;
// The window queries, internal_toggle_maximize, and the window actions the
// grants leave out (answered by the gate before they get here).
bool window_module(Core& core, ModuleCall& call);
// Monitors in physical pixels, the primary first (GUI thread).
std::vector<Monitor> list_monitors();
Json monitor_json(const Monitor& m);
}  // namespace qdx::shell
