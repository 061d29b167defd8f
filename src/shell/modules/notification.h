// The notification module of the web interface: notifications shown
// through the desktop's notification service, permissions that are always
// granted, channels kept in memory.
#pragma once

#include <chrono>

#include "shell/shell.h"

namespace qdx::shell::modules {

// The handler to register as the module "notification".
ModuleHandler notification_module(std::chrono::milliseconds call_limit);

}  // namespace qdx::shell::modules
