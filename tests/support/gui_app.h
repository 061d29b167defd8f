// Boots the real shell for a GUI test: the generated configuration, the
// embedded front end and the windows given, built in the setup hook.
#pragma once

#include <functional>
#include <vector>

#include "shell/shell.h"

namespace qdx::test {

// Runs steps(app) on the GUI thread once the application is ready, then
// ends it; the run must end with 0.
void run_app(std::vector<shell::WindowBuilder> windows, std::function<void(shell::App&)> steps);

}  // namespace qdx::test
