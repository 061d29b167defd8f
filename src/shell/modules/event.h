#pragma once

#include "shell/shell.h"

namespace qdx::shell {
struct Core;
// listen, unlisten, emit, emit_to: listeners are kept per window for the
// page it shows.
bool event_module(Core& core, ModuleCall& call);
}  // namespace qdx::shell
