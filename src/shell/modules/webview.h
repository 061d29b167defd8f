#pragma once

#include "shell/shell.h"

namespace qdx::shell {
struct Core;
// get_all_webviews, webview_position, webview_size, internal_toggle_devtools.
bool webview_module(Core& core, ModuleCall& call);
}  // namespace qdx::shell
